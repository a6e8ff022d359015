#pragma once

#include <string>
#include <string_view>
#include <vector>

// Comparing and completing paths as text; nothing here follows links, and only
// absolute_normal_path resolves "..".
namespace lirn::fs {

// The path as its components joined by "/": "a/b/", "a//b" and "a/./b" all give "a/b";
// a leading "/" stays, and "." stays only as the first component of a relative path.
std::string path_key(std::string_view path);

// The components path_key joins, in order, viewing `path`; an absolute path's first is "/".
std::vector<std::string_view> path_components(std::string_view path);

// Whether two paths name the same components (their path_key is equal).
bool same_path(std::string_view a, std::string_view b);

// Path order: component by component, bytes within a component, so a folder's own
// entries come before a sibling that merely extends its name ("a/x" before "a-b").
bool path_less(std::string_view a, std::string_view b);

// `path` anchored at the current folder when it is relative ("." and leading "./"
// dropped), so that paths found under a root taken from the environment still name the
// same files from another working folder. "" and absolute paths come back unchanged, as
// does every path when the current folder cannot be read.
std::string absolute_path(std::string_view path);

// absolute_path with "." and ".." resolved by text and no trailing "/" ("/" stays), so
// that a folder taken from the environment has one spelling however it was given:
// "../home" and "./x/../../home" alike. A ".." above the root stays at the root; a ".."
// after a link leaves the link's own folder, not its target's.
std::string absolute_normal_path(std::string_view path);

}  // namespace lirn::fs
