/*
 * Checks the current folder's mode, then the name's own type and owner, stopping at the first that
 * settles the rule.
 */
#include "shared_folder_links.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace eolconv::internal {

or_error<link_rule> link_rule_for(const char* name) {
  struct stat folder {};
  if (::stat(".", &folder) != 0) {
    return os_error::last();
  }
  // Mode 01777 goes on to the link checks; 01755 and 0777 return here.
  if ((folder.st_mode & S_ISVTX) == 0 || (folder.st_mode & S_IWOTH) == 0) {
    return link_rule::follow;
  }
  struct stat link {};
  if (::lstat(name, &link) != 0) {
    // An absent name may have become a link by the time it is opened.
    return errno == ENOENT ? or_error<link_rule>(link_rule::no_follow) : os_error::last();
  }
  if (!S_ISLNK(link.st_mode)) {
    return link_rule::no_follow;
  }
  return link.st_uid == ::geteuid() || link.st_uid == folder.st_uid ? link_rule::follow
                                                                    : link_rule::refuse;
}

}  // namespace eolconv::internal
