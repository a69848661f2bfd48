// Lexical path helpers; none touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace lodemark {

// The shortest lexically equal path: repeated "/" folded, "." elements dropped, ".." resolved
// against the element before it (and dropped at the root), no trailing "/". "" becomes ".".
std::string CleanPath(std::string_view path);
// The elements joined with "/" (empty ones ignored) and cleaned; "" when all are empty.
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);
// All but the last element, cleaned ("." when there is no "/").
std::string DirName(std::string_view path);
// The last element after trailing slashes are removed ("/" for the root, "." for "").
std::string BaseName(std::string_view path);

}  // namespace lodemark
