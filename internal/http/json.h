// The JSON half of an exchange, kept out of http.h so that what includes
// only the request type does not pull in the JSON reader.
#pragma once

#include "internal/http/http.h"
#include "internal/jsonio/jsonio.h"

namespace korvane::http {

// A 2xx body that is not JSON; the failure's text is the reader's.
extern const errors::Error ErrNotJSON;

// Client::Exchange, then the body parsed with jsonio::Parse; the body is
// wiped once read, as it may carry a credential.
errors::Result<jsonio::Value> FetchJSON(const Client& client, const context::Context& ctx,
                                        const Request& request, jsonio::ParseOptions options = {});

}  // namespace korvane::http
