// FileServer: serves the files of one directory tree.
//
// The request path (as routed, usually after a prefix was stripped) is cleaned and looked up under
// `root_dir`; no path, ".." element or symbolic link can reach a file outside the tree (such
// requests are answered 404, like missing files; unreadable ones 403).
//  - Content type from the file extension (html, css, js, json, map, svg, png, jpg, gif, webp, ico,
//    yaml, woff, woff2, ttf, txt, xml, pdf, wasm, ...), else guessed from the first 512 bytes.
//  - Last-Modified, If-Modified-Since (304), If-Unmodified-Since (412), If-Range with a date.
//  - One byte range ("Range: bytes=a-b", "a-", "-n") → 206 with Content-Range; a range outside the
//    file or a malformed one → 416 with "Content-Range: bytes */size". A request for several ranges
//    is answered with the whole file (200).
//  - A directory is answered by its index.html, else by a listing of its entries; a path ending in
//    "/index.html" is redirected (301) to "./"; a directory asked for without its trailing "/" is
//    redirected to the path with it, and a file asked for with one to the path without it.
//  - HEAD is answered with the headers only.
// Files are read on every request, so replacing them needs no restart. The handler is stateless
// and may run on any number of threads.
#pragma once

#include <string>

#include "common/http/response.h"

namespace acs::http {

Handler FileServer(std::string root_dir);

// The content type for a file name's extension ("" when unknown).
std::string ContentTypeByExtension(std::string_view name);

}  // namespace acs::http
