// The libxml2 border inside package kms: the library loaded with dlopen the
// first time an STS answer is read, behind one typed table of entry points,
// so the commands that never read XML never map it (nor the ICU, zlib and
// lzma libraries it brings).
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "internal/errors/result.h"

namespace korvane::credentials {

// Every entry point the STS reader calls, resolved once.
struct xmlAPI {
  decltype(&xmlInitParser) init_parser;
  decltype(&xmlNewParserCtxt) new_parser_ctxt;
  decltype(&xmlFreeParserCtxt) free_parser_ctxt;
  decltype(&xmlCtxtReadMemory) ctxt_read_memory;
  decltype(&xmlFreeDoc) free_doc;
  decltype(&xmlDocGetRootElement) doc_get_root_element;
};

// The process's libxml2, loaded and initialised on the first call; later
// calls return the same table or the same error, which names the package to
// install.
errors::Result<const xmlAPI*> loadXML();

// Loads the named library without touching the process's table (tests use
// it with a name that does not exist). The handle stays open on success.
errors::Result<const xmlAPI*> loadXMLFrom(const char* soname);

}  // namespace korvane::credentials
