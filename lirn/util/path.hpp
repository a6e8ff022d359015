#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Comparing and completing paths as text; only absolute_normal_path and real_path
// resolve "..", and only they look at the file system beyond the current folder.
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

// absolute_path with "." and ".." resolved and no trailing "/" ("/" stays), so that a
// folder taken from the environment has one spelling however it was given: "../home"
// and "./x/../../home" alike. A ".." goes up by name, except after a symbolic link,
// where it goes where the system goes: above the link's target, the part before it
// then spelt as the system resolves it. Links without a ".." after them keep their
// names; a part that does not exist (yet) is taken by its name. A ".." above the root
// stays at the root.
std::string absolute_normal_path(std::string_view path);

// `path` with every link, "." and ".." resolved by the system (realpath); none, with
// errno set, when it cannot be resolved.
std::optional<std::string> real_path(const std::string& path);

}  // namespace lirn::fs
