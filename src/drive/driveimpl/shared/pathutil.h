// Slash-path helpers the drive code shares to route request paths, rewrite hrefs and key caches.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace drive::driveimpl::shared {

// The elements of p, cleaned; the root ("", "/", "." and the like) gives one empty element.
// Only slashes are trimmed from the ends: "a." and "a" are different names.
std::vector<std::string> CleanAndSplit(std::string_view p);
// Join of CleanAndSplit(p).
std::string Normalize(std::string_view p);
// Join of all elements of CleanAndSplit(p) but the last.
std::string Parent(std::string_view p);
// "/" followed by the elements, slash-joined and cleaned; "/" for none.
std::string Join(const std::vector<std::string>& elements);
// As Join, each element first percent-encoded as a path segment ("/" included).
std::string JoinEscaped(const std::vector<std::string>& elements);
// The last element: "" for "" and "/", "/" for a path of slashes only.
std::string Base(std::string_view p);
// s in Unicode normalisation form C; s unchanged when it is no UTF-8.
std::string NFC(std::string_view s);
// s escaped for XML character data.
std::string EscapeForXML(std::string_view s);

}  // namespace drive::driveimpl::shared
