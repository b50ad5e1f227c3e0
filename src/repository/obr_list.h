// OBR_ListObjects: the names of the objects of one class in a persistent
// repository, for the tools that list what a database holds.
#ifndef SEFTA_REPOSITORY_OBR_LIST_H_
#define SEFTA_REPOSITORY_OBR_LIST_H_

#include <cstdint>
#include <string>
#include <vector>

#include "repository/obr.h"

// Replaces *names with the names of every object of `classPath` in the
// persistent repository, in name order. Nothing is loaded. OBR_ERR_PARAM
// for a null argument, a project that is not open or a repository that is
// not open in it; OBR_ERR_STATE for the transient repository, which keeps no
// list; OBR_ERR_NOT_FOUND for a class the repository's library does not
// have; the store's status when its walk fails (*names is then unchanged).
// `detail` may be null.
ObrStatus OBR_ListObjects(void* project, void* repository,
                          const char* classPath,
                          std::vector<std::string>* names, uint32_t* detail);

#endif  // SEFTA_REPOSITORY_OBR_LIST_H_
