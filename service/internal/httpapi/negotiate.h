// Which answer a client prefers: the JSON envelopes, or the keepers' HTML pages on the same
// routes. Scripts, curl and `fetch` send "*/*" or nothing and get JSON; a browser's navigation
// names text/html above "*/*" and gets a page.
#pragma once

#include <string_view>

#include "platform/http/request.h"

namespace tarvex::httpapi {

// PrefersHTML()
// True when `accept`, the text of the Accept fields joined by commas, gives text/html a
// higher quality than application/json. text/html is rated by the most specific range that
// names it ("text/html", else "text/*"); application/json by "application/json", else
// "application/*", else "*/*", so "*/*" alone never asks for a page. A range without "q"
// has quality 1; a range whose quality cannot be read is ignored. Ties go to JSON.
bool PrefersHTML(std::string_view accept);

// The same for a request, over all of its Accept fields; false when it has none.
bool PrefersHTML(const platform::http::Request& r);

}  // namespace tarvex::httpapi
