#pragma once

// Whose symbolic links are followed in a shared folder.

#include "files.h"

namespace eolconv::internal {

// How the folder's symbolic links may be followed. In a sticky folder that anyone may
// write to, such as /tmp, another user can plant a link where a file is expected, leading
// the caller to read or overwrite a file of its own choosing; there, as the kernel's
// protected_symlinks setting would have it whether it is on or not, only a link owned by
// the caller or by the folder's owner is followed.
enum class link_rule {
  follow,     // the folder is not shared that way, or the name is a link the rule allows
  no_follow,  // the name was no link when looked at: it must not be one when opened
  refuse,     // the name is a link planted by another user
};

// The rule for `name`, in the current directory; an error where the folder or the name
// cannot be examined.
or_error<link_rule> link_rule_for(const char* name);

}  // namespace eolconv::internal
