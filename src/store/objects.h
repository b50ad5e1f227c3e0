// The single objects of an open database, reached through their repository
// object handles: the workers of SeftaLoadObject, SeftaSaveObject and
// SeftaDeleteObject.
//
// The load and the save hold the global lock from after their argument
// check to their last repository call; the delete takes no lock.
#ifndef SEFTA_STORE_OBJECTS_H_
#define SEFTA_STORE_OBJECTS_H_

#include "repository/obr.h"
#include "sefta/sefta.h"

namespace sefta::store {

// SeftaLoadObject, SeftaSaveObject and SeftaDeleteObject.
SeftaStatus iSefLoadDbObject(void* db, void** object);
SeftaStatus iSefSaveDbObject(void* db, void* object);
SeftaStatus iSefDeleteDbObject(void* db, void* object, int deleteFlags);

// The load of SeftaLoadObject for a caller that holds the global lock and
// has checked `db` under it: loads into *object (a fresh handle when it is
// null) the object that the handle designates. 0, or 6 after
// "SeftaLoadObject iSefInitAndLoadObjectHnd failed <%d>", the handle then
// ended; *loadStatus, when given, receives the repository's status of the
// load (iSefInitAndLoadObjectHnd). Takes no lock of its own.
SeftaStatus iSefLoadDesignatedObject(void* db, void** object,
                                     ObrStatus* loadStatus = nullptr);

}  // namespace sefta::store

#endif  // SEFTA_STORE_OBJECTS_H_
