/*
 * Loads libxml2 at run time and binds the functions the STS reader needs into one table. loadXML
 * keeps the first outcome for the whole process, while loadXMLFrom makes a fresh attempt on each
 * call.
 */
#include "internal/credentials/xml.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/dynlib/dynlib.h"

namespace korvane::credentials {
namespace {

errors::Error unavailable(std::string_view why) {
  return errors::Error(
      fmt::format("kms: libxml2 is not available (install the libxml2 package): {}", why));
}

}  // namespace

errors::Result<const xmlAPI*> loadXMLFrom(const char* soname) {
  auto opened = dynlib::Open(soname);
  if (!opened.ok()) return unavailable(opened.error().Text());
  void* lib = *opened;
  // Owned until everything is bound, so a missing symbol frees the half-filled table; it is
  // released to the caller only after init_parser has run.
  auto api = std::make_unique<xmlAPI>();
#define KORVANE_XML_SYM(field, name)                                    \
  if (auto bound = dynlib::Bind(lib, #name, api->field); !bound.ok()) { \
    return unavailable(bound.error().Text());                           \
  }
  KORVANE_XML_SYM(init_parser, xmlInitParser)
  KORVANE_XML_SYM(new_parser_ctxt, xmlNewParserCtxt)
  KORVANE_XML_SYM(free_parser_ctxt, xmlFreeParserCtxt)
  KORVANE_XML_SYM(ctxt_read_memory, xmlCtxtReadMemory)
  KORVANE_XML_SYM(free_doc, xmlFreeDoc)
  KORVANE_XML_SYM(doc_get_root_element, xmlDocGetRootElement)
#undef KORVANE_XML_SYM
  api->init_parser();
  // The library stays loaded for the life of the process.
  return api.release();
}

// Concurrent first callers wait for one load. A failure is kept as well, so installing the library
// later takes effect only after a restart.
errors::Result<const xmlAPI*> loadXML() {
  static std::once_flag once;
  static std::optional<errors::Result<const xmlAPI*>> result;
  std::call_once(once, [] { result.emplace(loadXMLFrom("libxml2.so.2")); });
  return *result;
}

}  // namespace korvane::credentials
