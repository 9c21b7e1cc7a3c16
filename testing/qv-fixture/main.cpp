// qv-fixture: prepares data folders for the command host's sessions with the
// product's own installers.
//
//   qv-fixture provision DIR NAME         a new account; DIR is the data folder
//   qv-fixture join DIR_FROM DIR_TO NAME  a second device of DIR_FROM's account
//                                         in DIR_TO; both rosters hold both
//   qv-fixture befriend DIR_A DIR_B [--auto-accept] [--acl-own]
//                                         the two accounts friends of each other
//
// Exits 0 on success; 1 with one line on standard error otherwise.
#include <cstdio>

#include "testing/device_provision.h"
#include "testing/qv-fixture/befriend.h"

int main(int argc, char** argv) {
  int rc = qv::testing::run_provision_verb("qv-fixture", argc, argv);
  if (rc < 0) rc = qv::testing::run_befriend_verb("qv-fixture", argc, argv);
  if (rc >= 0) return rc;
  std::fprintf(stderr,
               "usage: qv-fixture provision DIR NAME | join DIR_FROM DIR_TO NAME | befriend DIR_A DIR_B [--auto-accept] "
               "[--acl-own]\n");
  return 2;
}
