/* sefta: per-user and per-group data kept in collections of repository
 * objects, serialized to one byte buffer and stored per numeric id.
 *
 * Every function returns a SeftaStatus (SeftaImpCreateImpHandle returns the
 * new handle). Every failure is also reported, with the name of the function
 * that reports it, to the debug message sink (sefta/debug.h).
 *
 * Statuses:
 *   0  success. For an add also: refused quietly (property mode 7), a
 *      resource's level overridden, a merge without callback.
 *   1  invalid parameter: a required argument is null or out of range.
 *   2  cannot be carried out: no usable search bits, no memory, nothing to
 *      append, not implemented.
 *   3  the first call of a walk stands on an appended buffer.
 *   4  exclusive add refused: an object of that name or id exists.
 *   5  stream failure writing or reading a collection; no free slot; a
 *      repository failure in SeftaAddProperty(Ex1), SeftaRemoveProp/Res.
 *   6  repository failure; a record that is missing or empty.
 *   7  a resource merge was settled by the merge callback; the new resource
 *      was not stored.
 *   8  not found; the walk is over; nothing matched; no change came
 *      within a wait's timeout.
 *   other: the value the MergeCallback answered when it ended a merge.
 *
 * Threading: collections are not guarded. One collection (with its
 * iterators) must be used by one thread at a time; different collections
 * may be used from different threads at once. The database functions
 * serialise their repository work on one process-wide re-entrant lock and
 * may be called from any thread; a batch of saves and deletes
 * (SeftaBeginBatch) belongs to the thread that began it.
 *
 * Flags words: bits 0-3 carry the add mode; SEFTA_SEARCH_BY_NAME (0x10),
 * SEFTA_SEARCH_BY_ID (0x20) and SEFTA_SEARCH_BY_NAME_ALT (0x40) select what a
 * lookup compares; a property whose own flags hold 0x400 in bits 8-11 is
 * hidden from finds and walks unless their bits 4-7 are exactly 0x40. */
#ifndef SEFTA_SEFTA_H_
#define SEFTA_SEFTA_H_

#include <stdint.h>
#include <wchar.h>

#include "sefta/export.h"
#include "sefta/variant.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t SeftaStatus;
typedef struct ImpCollection* ImpHandle;
typedef struct ImpIterator ImpIterator;
typedef struct SeftaDatabase* DbHandle;
/* Which record of an id: 0 group, 1 user, 2 SLP group (SEFTA_KIND_*). The
 * record functions refuse every other value with 1 ("<function> Invalid
 * Parameter record kind N") before they touch the database. */
typedef uint8_t RecordKind;

/* Settles the merge of a new resource into an existing one (add modes 1 and
 * 7). Entry 0 of both arrays holds the existing resource's workstation and
 * level, entry 1 the new resource's, entry 2 the result, preset to entry 0.
 * Answer 0 to apply entry 2 to the existing resource, 7 to be offered the
 * next one, anything else to end the merge with that status. A pointer put
 * into workstations[2] must stay valid until the callback has returned.
 * `reserved` is always 0. */
typedef SeftaStatus (*MergeCallback)(const char** workstations,
                                     int32_t* levels, uint32_t reserved);

/* Status values. */
#define SEFTA_OK 0
#define SEFTA_INVALID_PARAMETER 1
#define SEFTA_CANNOT 2
#define SEFTA_ON_BUFFER 3
#define SEFTA_EXISTS 4
#define SEFTA_STREAM_FAILURE 5
#define SEFTA_REPOSITORY_FAILURE 6
#define SEFTA_MERGED 7
#define SEFTA_NOT_FOUND 8

/* Add modes (bits 0-3 of a flags word) and search bits. */
#define SEFTA_ADD_JOIN 1
#define SEFTA_ADD_EXCLUSIVE 2
#define SEFTA_ADD_OVERRIDE 3
#define SEFTA_ADD_APPEND 4
#define SEFTA_ADD_SEPARATE 5
#define SEFTA_ADD_KEEP 7
#define SEFTA_SEARCH_BY_NAME 0x10
#define SEFTA_SEARCH_BY_ID 0x20
#define SEFTA_SEARCH_BY_NAME_ALT 0x40
#define SEFTA_PROP_HIDDEN 0x400

#define SEFTA_KIND_GROUP 0
#define SEFTA_KIND_USER 1
#define SEFTA_KIND_SLP_GROUP 2

/* Open modes of SeftaOpenDb. */
#define SEFTA_OPEN_READWRITE 1 /* read-write; a missing store is created */
#define SEFTA_OPEN_READONLY 2  /* an existing store, read-only */

/* Longest category a find or walk delivers, terminating zero included.
 * Longer categories are cut to 249 characters. */
#define SEFTA_CATEGORY_CHARS 250

/* ---- Collections ------------------------------------------------------ */

/* Creates an empty collection. On first use this opens the library's
 * repository project. Returns null when the project cannot be opened or
 * memory is short; nothing is leaked then. The caller owns the collection
 * and releases it with SeftaImpDeleteImpHandle. */
SEFTA_EXPORT ImpHandle SeftaImpCreateImpHandle(void);

/* Releases the collection with every object and buffer it holds. Handles,
 * names and texts handed out from it become invalid. 1 for a null handle. */
SEFTA_EXPORT SeftaStatus SeftaImpDeleteImpHandle(ImpHandle handle);

/* Sets (or, with null, clears) the collection's merge callback. `reserved`
 * is ignored. 1 for a null handle. */
SEFTA_EXPORT SeftaStatus SeftaImpSetMergeCallback(ImpHandle handle,
                                                  MergeCallback callback,
                                                  uint32_t reserved);

/* ---- Properties ------------------------------------------------------- */

/* Adds a property (id, name, a copy of *value, flags stored whole as its
 * Flags item). Bits 0-3 of `flags` are the add mode applied when a property
 * of that name (in any letter case) exists: 2 refuse (4), 7 keep the old one
 * (0), 1 and 4 join its element, 3 replace it, any other add beside it.
 * A null name is accepted (the property is then found by no name) and a
 * null value stores an empty one. 1 null handle; 5 the value cannot be
 * stored (an unsupported VARIANT type) or another repository failure, no
 * memory, or the element to join holds 65 532 properties already;
 * 6 repository failure inside the add. */
SEFTA_EXPORT SeftaStatus SeftaAddProperty(ImpHandle handle, int64_t id,
                                          const char* name, VARIANT* value,
                                          uint32_t flags);

/* SeftaAddProperty with a wide-text category stored as the Category item. */
SEFTA_EXPORT SeftaStatus SeftaAddPropertyEx1(ImpHandle handle, int64_t id,
                                             const char* name, VARIANT* value,
                                             uint32_t flags,
                                             const wchar_t* category);

/* Finds a property by name (bits 4-7 of `flags` 0x10 or 0x40: *name is the
 * input, *id receives the id) or by id (0x20: *id is the input, *name
 * receives a pointer to the property's own name, owned by the collection).
 * *value receives the caller's own copy of the value: release it with
 * VariantClear. Null outputs are skipped. 1 missing handle, name or id;
 * 8 not found (a hidden property counts as absent unless bits 4-7 are
 * 0x40); 2 no memory, or bits 4-7 select no search; 6 repository failure.
 * No lock is taken. */
SEFTA_EXPORT SeftaStatus SeftaFindProp(ImpHandle handle, char** name,
                                       int64_t* id, VARIANT* value,
                                       uint32_t flags);

/* SeftaFindProp that also delivers the property's Flags item. */
SEFTA_EXPORT SeftaStatus SeftaFindPropEx(ImpHandle handle, char** name,
                                         int64_t* id, VARIANT* value,
                                         uint32_t flags, int32_t* outFlags);

/* SeftaFindPropEx that also copies the Category into `category`, which must
 * hold SEFTA_CATEGORY_CHARS (250) wide characters: at most 249 characters
 * and the terminating zero are written; longer categories are cut. A
 * property without category gives the empty text. */
SEFTA_EXPORT SeftaStatus SeftaFindPropEx1(ImpHandle handle, char** name,
                                          int64_t* id, VARIANT* value,
                                          uint32_t flags, int32_t* outFlags,
                                          wchar_t* category);

/* ---- Resources -------------------------------------------------------- */

/* Adds a resource. Bits 0-3 of `flags` are the add mode applied when a group
 * of the same key (search bits 0x10/0x40 by name, 0x20 by id) exists:
 * 2 refuse (4); 3 give the new level to the member of the same workstation,
 * else join; 4 join; 1 and 7 merge through the merge callback (7 when the
 * callback settled it, 0 without callback); 5 add beside without a lookup
 * (the collection then scans); any other add beside. 1 null handle or name;
 * 5 no free slot; 6 repository failure. */
SEFTA_EXPORT SeftaStatus SeftaAddRes(ImpHandle handle, int64_t id,
                                     const char* name, const char* workstation,
                                     uint32_t level, uint32_t flags);

/* SeftaAddRes with a folder text (null allowed). */
SEFTA_EXPORT SeftaStatus SeftaAddResEx(ImpHandle handle, int64_t id,
                                       const char* name,
                                       const char* workstation,
                                       const char* folder, uint32_t level,
                                       uint32_t flags);

/* SeftaAddResEx; `reserved` is not read. */
SEFTA_EXPORT SeftaStatus SeftaAddResEx1(ImpHandle handle, int64_t id,
                                        const char* name,
                                        const char* workstation,
                                        const char* folder, uint32_t level,
                                        uint32_t reserved, uint32_t flags);

/* Finds a resource group by name (bits 4-7 of `flags` 0x10 or 0x40, *name
 * the input) or id (0x20, *id the input), then the member whose workstation
 * equals `workstation` in any letter case; a text beginning with '*', or a
 * null text, picks the group's first member. Delivers *level and, by mode,
 * *id or a pointer to the member's own name (owned by the collection).
 * 1 null handle, missing name or id, or a workstation of more than 259
 * characters; 8 nothing matched. */
SEFTA_EXPORT SeftaStatus SeftaFindRes(ImpHandle handle, char** name,
                                      int64_t* id, const char* workstation,
                                      int32_t* level, uint32_t flags);

/* SeftaFindRes; a non-null `reserved` (never read) only adds progress
 * messages. */
SEFTA_EXPORT SeftaStatus SeftaFindResEx(ImpHandle handle, char** name,
                                        int64_t* id, const char* workstation,
                                        int32_t* level, void* reserved,
                                        uint32_t flags);

/* SeftaFindRes that compares the members' folder instead of their
 * workstation. 1 also for a null folder. */
SEFTA_EXPORT SeftaStatus SeftaFindResByFolder(ImpHandle handle, char** name,
                                              int64_t* id, const char* folder,
                                              int32_t* level, uint32_t flags);

/* SeftaFindResByFolder; a non-null `reserved` only adds progress messages. */
SEFTA_EXPORT SeftaStatus SeftaFindResByFolderEx(ImpHandle handle, char** name,
                                                int64_t* id,
                                                const char* folder,
                                                int32_t* level, void* reserved,
                                                uint32_t flags);

/* ---- Removal ---------------------------------------------------------- */

/* Removes the element of the property found by name (0x10/0x40) or id
 * (0x20) whose first property has `id` (and, by name, that name). The
 * element and everything it holds are released. 1 null handle, or a name
 * search without name; 2 not found or no match; 8 removed but its key was
 * not in the cache; 5 repository failure. */
SEFTA_EXPORT SeftaStatus SeftaRemoveProp(ImpHandle handle, int64_t id,
                                         const char* name, uint32_t flags);

/* Removes the resource group that holds a member matching name and
 * workstation (name bits) or workstation and id (otherwise). The whole
 * group leaves the collection and is released. 1 null handle, or a name
 * search without name; 8 nothing matched; 5 repository failure. */
SEFTA_EXPORT SeftaStatus SeftaRemoveRes(ImpHandle handle, int64_t id,
                                        const char* name,
                                        const char* workstation,
                                        uint32_t flags);

/* ---- Iteration and counting ------------------------------------------- */

/* Walks the properties, one per call. Set *iterator to null to begin; the
 * first call stores a new iterator there, which the caller releases with
 * SeftaFreeIterator (also after the walk has ended). Hidden properties are
 * delivered only when bits 4-7 of `flags` are 0x40. *name points into the
 * collection; *value is the caller's own copy (VariantClear it). 0 an object
 * was delivered; 8 the walk is over (with a message after the first call);
 * 3 the first call stands on an appended buffer; 1 null handle or iterator;
 * 2 no memory for the iterator (or the category buffer): *iterator and
 * *category are left as they were. */
SEFTA_EXPORT SeftaStatus SeftaGetNextProp(ImpHandle handle,
                                          ImpIterator** iterator, char** name,
                                          int64_t* id, VARIANT* value,
                                          uint32_t flags);

/* SeftaGetNextProp that also delivers the Flags item. */
SEFTA_EXPORT SeftaStatus SeftaGetNextPropEx(ImpHandle handle,
                                            ImpIterator** iterator,
                                            char** name, int64_t* id,
                                            VARIANT* value, uint32_t flags,
                                            int32_t* outFlags);

/* SeftaGetNextPropEx that also delivers the category in a new buffer of 250
 * wide characters (cut to 249 and the zero), which the caller releases with
 * SeftaFreeW. *category is null after a call that gives 8; with a null
 * `category` no buffer is made. */
SEFTA_EXPORT SeftaStatus SeftaGetNextPropEx1(ImpHandle handle,
                                             ImpIterator** iterator,
                                             char** name, int64_t* id,
                                             VARIANT* value, uint32_t flags,
                                             int32_t* outFlags,
                                             wchar_t** category);

/* Walks the resources, one per call, as SeftaGetNextProp; *name and
 * *workstation point into the collection. */
SEFTA_EXPORT SeftaStatus SeftaGetNextRes(ImpHandle handle,
                                         ImpIterator** iterator, int64_t* id,
                                         char** name, char** workstation,
                                         int32_t* level);

/* Releases an iterator. The caller's variable is not reset. 1 for a null
 * pointer or a null iterator. */
SEFTA_EXPORT SeftaStatus SeftaFreeIterator(ImpIterator** iterator);

/* Stores the number of objects of the collection (every member of every
 * group, properties and resources alike) in *count. 1 null handle or
 * count. */
SEFTA_EXPORT SeftaStatus SeftaGetNumOfProp(ImpHandle handle, uint32_t* count);

/* Stores in *count the number of name keys while the collection answers
 * from its caches, else the number of objects. 1 null handle or count. */
SEFTA_EXPORT SeftaStatus SeftaGetNumOfRes(ImpHandle handle, uint32_t* count);

/* ---- Serialization ---------------------------------------------------- */

/* The serialized collection: the bytes that SeftaSerialize writes,
 * SeftaDeserialize and SeftaAppend read, and the records of a database
 * hold. A u32 is four bytes, least significant first. There is no header,
 * count or trailer: the end of the bytes ends the list of elements.
 *
 *   u8 flag      1 when the collection is mixed (SeftaAppend), else 0
 *   then each element of the collection, in its order, one of:
 *   u8 2, per object { u32 length, `length` bytes }, u32 0
 *                an objects element: objects that share a name (a property
 *                and those joined to it, the members of a resource group).
 *                An object's bytes are the library's own form of it, never
 *                empty: copy them, do not interpret them.
 *   u8 1, u32 size, `size` bytes
 *                an appended buffer: a serialized collection, byte for byte
 *                as SeftaAppend took it.
 *
 * A collection without elements is the one byte 0, and a collection of one
 * object the bytes 0, 2, its length, its bytes, 0 0 0 0. Bytes framed this
 * way around objects that the library serialized read back as that
 * collection, element for element: a caller may so build an element
 * structure that the add rules would not make. A reader skips an objects
 * element without objects (2, then u32 0) and refuses with 5 a flag other
 * than 0 or 1, any other element kind, a buffer of size 0 and a length
 * beyond the end. */

/* Serializes the collection into a new buffer, which the caller releases
 * with SeftaFree (or hands to SeftaAppend). Equal collections give equal
 * bytes. 1 null argument; 5 an object could not be written; 2 no memory. */
SEFTA_EXPORT SeftaStatus SeftaSerialize(ImpHandle handle, void** buffer,
                                        uint32_t* size);

/* Releases a buffer the library allocated for the caller. 1 for null. */
SEFTA_EXPORT SeftaStatus SeftaFree(void* buffer, uint32_t size);

/* Releases a buffer the library allocated for the caller; null gives 0. */
SEFTA_EXPORT SeftaStatus SeftaFreeW(void* buffer);

/* Reads a serialized collection into a new collection stored in *outHandle
 * (null on failure). The buffer stays the caller's. Malformed input gives 5
 * and nothing is leaked. 1 null outHandle. */
SEFTA_EXPORT SeftaStatus SeftaDeserialize(char* buffer, uint32_t size,
                                          ImpHandle* outHandle);

/* Reads a serialized collection into an existing collection. On 5 the
 * elements read before the fault stay in it. No bit of `flags` has an
 * effect. 1 null buffer or handle. */
SEFTA_EXPORT SeftaStatus SeftaDeserializeEx(char* buffer, uint32_t size,
                                            ImpHandle handle, uint32_t flags);

/* Appends a serialized buffer to the collection unread; the collection takes
 * it over (it must come from SeftaSerialize, SeftaLoadById or malloc) and the
 * collection then scans its lookups. Only the framing of the buffers nested
 * inside it is looked at: the appended buffer is level 1 of the collection's
 * buffers, and one that holds buffers deeper than level 64 (what
 * SeftaAppendImp expands) is refused, so that whatever is appended can be
 * expanded again. 1 null argument, size 0, or buffers nested deeper than 64
 * levels ("SeftaAppend Invalid Parameter appended buffers nested deeper than
 * 64 levels"); 2 no memory. On any status but 0 the buffer stays the
 * caller's and the collection is unchanged. */
SEFTA_EXPORT SeftaStatus SeftaAppend(ImpHandle handle, void* buffer,
                                     uint32_t size, uint32_t flags);

/* Moves every object of `source`, including those inside its appended
 * buffers (nested at most 64 deep), into `destination` through the add rules
 * of `flags`. Objects the destination does not store are released; the
 * source's objects elements are left empty. 1 null or identical collections;
 * 2 the source is empty; 6 an appended buffer does not read or is nested
 * deeper; otherwise the add's status. */
SEFTA_EXPORT SeftaStatus SeftaAppendImp(ImpHandle destination,
                                        ImpHandle source, uint32_t flags);

/* Not implemented: 1 for a null argument, otherwise 2. */
SEFTA_EXPORT SeftaStatus SeftaMerge(void* first, void* second, uint32_t flags);

/* Does nothing and gives 0. */
SEFTA_EXPORT SeftaStatus SeftaMergeImp(ImpHandle handle, uint32_t flags);

/* ---- Database --------------------------------------------------------- */

/* Opens a database. `connectInfo` is a zero-terminated UTF-8 text that
 * names it, read by its form, in this order:
 *   - a URI: a scheme of two characters or more, then "://". The schemes
 *     "postgresql" and "postgres", in any letter case, are a PostgreSQL
 *     connection URI (as libpq reads it) for a store on a database server
 *     that many machines share (docs/postgresql.md); "file" is an SQLite
 *     URI, refused (below); any other scheme ("mysql://", "postgresq://")
 *     is refused with 1.
 *   - libpq's key/value words: a text that begins, after white space, with
 *     a word and '=' ("host=10.0.0.5 user=app password=... dbname=app").
 *     When the word is one of libpq's connection keywords (host, hostaddr,
 *     port, dbname, user, password, service, options, sslmode, ...; in
 *     lower case, as libpq spells them) the text names a server; any other
 *     first word is refused with 1. A file whose name looks so is opened
 *     as "./name=...".
 *   - any other text is the path of the database file ("C://x.db", with a
 *     one-letter scheme, is a Windows path).
 * A refused text makes no file and reaches no server, and its message names
 * only its scheme or first word. `openMode` SEFTA_OPEN_READWRITE (1) opens
 * the database read-write and creates it when missing (on a server: the
 * store's tables in the connection's current schema); SEFTA_OPEN_READONLY
 * (2) opens an existing database read-only (saves then fail with 6). A new
 * database file is readable and writable by its owner alone. *outDb
 * receives the handle, or null on failure. 1 bad argument or mode, a
 * refused text, or a `connectInfo` that names no lasting database: the
 * empty text, ":memory:", or an SQLite URI ("file:...", which is not
 * read); 6 the database cannot be opened (a server that cannot be reached,
 * or whose libpq refuses the rest of the text), or its file holds schema
 * objects (triggers, views, indexes, tables) besides the store's own. A
 * password in the text never appears in a message (SeftaMaskConnectInfo). */
SEFTA_EXPORT SeftaStatus SeftaOpenDb(const void* connectInfo, uint8_t openMode,
                                     DbHandle* outDb);

/* Closes a database opened by SeftaOpenDb, and with it every other
 * database open in the process: they share one repository project, which
 * the close ends (their handles then give 6). Calls of other threads that
 * are still working on any of them are waited for and end with their own
 * status; a call that begins once the close has begun gives 6, as on any
 * closed handle, and an open waits until the close has ended. 1 null
 * handle; 6 failure, or a handle that is not open (also one whose close
 * another thread has begun). `reserved` is not used. */
SEFTA_EXPORT SeftaStatus SeftaCloseDb(DbHandle db, uint32_t reserved);

/* Stores `size` bytes as the record of (kind, id), replacing an existing
 * record atomically and durably, also one that does not load because it is
 * damaged (see SeftaForEachRecordEx). 1 null argument or a kind other than
 * 0, 1, 2; 6 failure. */
SEFTA_EXPORT SeftaStatus SeftaSaveById(DbHandle db, const void* data,
                                       uint32_t size, RecordKind kind,
                                       int64_t id);

/* Hands out a new buffer with the record's bytes, followed by ten zero
 * bytes; the caller releases it with SeftaFree. 1 null argument or a kind
 * other than 0, 1, 2; 6 missing or empty record, or one that does not load:
 * its stored items do not decode or do not match the checksum the store
 * keeps with them, or its Id or Type is not that of its name (a failure
 * message says which). */
SEFTA_EXPORT SeftaStatus SeftaLoadById(DbHandle db, void** outData,
                                       uint32_t* outSize, RecordKind kind,
                                       int64_t id);

/* Removes the record of (kind, id), also one that does not load because it
 * is damaged. `data` and `size` are not looked at. 1 null db or a kind
 * other than 0, 1, 2; 6 missing record or failure. */
SEFTA_EXPORT SeftaStatus SeftaDeleteById(DbHandle db, const void* data,
                                         uint32_t size, RecordKind kind,
                                         int64_t id, uint32_t deleteFlags);

/* Serializes the collection and stores it as the record of (kind, id).
 * 1 null argument or a kind other than 0, 1, 2; 6 failure. */
SEFTA_EXPORT SeftaStatus SeftaSaveImpById(DbHandle db, ImpHandle handle,
                                          RecordKind kind, int64_t id);

/* Reads the record of (kind, id) into a new collection stored in
 * *outHandle; the caller deletes it. 1 null argument or a kind other than
 * 0, 1, 2; 6 missing, empty or unreadable (as SeftaLoadById). */
SEFTA_EXPORT SeftaStatus SeftaLoadImpById(DbHandle db, ImpHandle* outHandle,
                                          RecordKind kind, int64_t id);

/* Removes the record of (kind, id) and deletes the collection *handle, then
 * sets *handle to null (also when the removal failed after the record was
 * found). Note the order: id before kind. 1 null argument or a kind other
 * than 0, 1, 2 (the collection is left untouched); 6 missing record or
 * failure. */
SEFTA_EXPORT SeftaStatus SeftaDeleteImpById(DbHandle db, ImpHandle* handle,
                                            int64_t id, RecordKind kind,
                                            uint32_t deleteFlags);

/* Not implemented: always 2. */
SEFTA_EXPORT SeftaStatus SeftaLoadCustomLib(void* first, void* second);

/* ---- Extension: a missing record is not a failure --------------------- */

/* SeftaLoadById that tells a record that is not there from a load that
 * failed. 0: *data holds a new buffer of the record's *size bytes followed
 * by ten zero bytes, which the caller releases with SeftaFree; a record
 * whose data is empty (none or one byte, as a saved empty collection) is
 * handed out too. 8 (SEFTA_NOT_FOUND): the database holds no record of
 * (kind, id); no failure message is reported. 6: a failure only: the
 * store is locked beyond its wait, damaged, or unreachable (a lost server),
 * or the handle is not open. 1 null db, data or size; 2 no memory for the
 * buffer. On every status but 0, *data is null and *size 0 (when the
 * pointers are not null). Threads: as SeftaLoadById. */
SEFTA_EXPORT SeftaStatus SeftaTryLoadById(DbHandle db, void** data,
                                          uint32_t* size, RecordKind kind,
                                          int64_t id);

/* SeftaLoadImpById that tells a record that is not there from a load that
 * failed. 0: *handle holds a new collection with the record's content,
 * which the caller deletes; a record whose data is empty (none or one byte)
 * gives an empty collection. 8: no record of (kind, id), *handle is null,
 * and no failure message is reported: a host may start a new collection.
 * 6, with *handle null: a failure, the record's data that does not read as
 * a collection included; the record is left as it is, and a host that
 * saves over it replaces what it could not read. 1 null db or handle; 2 no
 * memory for the record's bytes. Threads: as SeftaLoadImpById. */
SEFTA_EXPORT SeftaStatus SeftaTryLoadImpById(DbHandle db, ImpHandle* handle,
                                             RecordKind kind, int64_t id);

/* ---- Extension: batches of saves and deletes -------------------------- */

/* Begins a batch on the database. The saves and deletes that the calling
 * thread makes on `db` from now on (SeftaSaveById, SeftaSaveImpById,
 * SeftaDeleteById, SeftaDeleteImpById, SeftaSaveObject, SeftaDeleteObject)
 * are stored together by SeftaCommitBatch, in one durable transaction: all
 * of them or none, also when the process dies during the commit. Until
 * then they answer as usual and the thread's own loads and listings on
 * `db` see them, but nothing of them is in the store: other threads,
 * handles and processes see the store as it was. Of several saves and
 * deletes of one record the last one counts. The batch is kept in memory,
 * about the bytes of its records, until the commit.
 *
 * A batch belongs to the thread that began it: the calls of other threads
 * on `db` are not part of it and work as without it, and only that thread
 * commits or aborts it. A batch left open stays open until the database
 * closes, which discards it: nothing of it is stored. A save or delete of
 * that thread on `db` that answers anything but 0 makes the batch fail:
 * nothing of it will be stored, its later saves and deletes answer 6, and
 * SeftaCommitBatch answers 6.
 *
 * 0 begun; 1 null db; 2 a batch is open on `db` already, of this thread
 * (batches do not nest) or of another; 6 a handle that is not open. */
SEFTA_EXPORT SeftaStatus SeftaBeginBatch(DbHandle db);

/* Ends the calling thread's batch on `db` and stores its saves and deletes
 * in one transaction: on a database file one BEGIN IMMEDIATE ... COMMIT,
 * with one sync of the log for the whole batch; on a server one
 * transaction, sent pipelined. Each record the batch saved is replaced
 * whole, also one that another writer saved after the batch's save. 0 every
 * one is stored, durably; 6 none is: the batch had failed, the store's write
 * failed, or the handle is not open (the messages say which); 2 this thread
 * has no batch open on `db`; 1 null db. After 0 and 6 the batch is over.
 * The commit holds the global lock while it writes, so the database
 * functions of other threads wait for it, and other writers of the store
 * wait as for a save. */
SEFTA_EXPORT SeftaStatus SeftaCommitBatch(DbHandle db);

/* Ends the calling thread's batch on `db` without storing anything of it.
 * 0 done (also for a batch that had failed); 1 null db; 2 this thread has
 * no batch open on `db`; 6 a handle that is not open. */
SEFTA_EXPORT SeftaStatus SeftaAbortBatch(DbHandle db);

/* ---- Extension: listing the records of a database --------------------- */

/* Called once per record with its kind, id and the byte count of its data.
 * Return 0 to go on, anything else to stop the listing. */
typedef int (*SeftaRecordVisitor)(void* context, RecordKind kind, int64_t id,
                                  uint32_t size);

/* Calls `visit` for every record of the database, in the order of kind,
 * then id. Records whose names are not of the form "<id>_User",
 * "<id>_Group" or "<id>_SLPGroup" (the id in signed decimal, as the
 * record functions write it) are skipped. 1 null db or visitor; 2 no memory
 * for the list; 6 a handle that is not open, a record that does not load,
 * or another repository failure (nothing has been visited then; a failure
 * message names each record that does not load, and why). The list is
 * taken whole under the global lock before the first call, so `visit` may
 * call any function of the library, the database functions included.
 * SeftaForEachRecordEx lists the records that do not load too. */
SEFTA_EXPORT SeftaStatus SeftaForEachRecord(DbHandle db,
                                            SeftaRecordVisitor visit,
                                            void* context);

/* One record as SeftaForEachRecordEx lists it. The texts are valid only
 * during the visit. */
typedef struct SeftaRecordEntry {
  RecordKind kind;   /* the kind and id its name says */
  int64_t id;
  uint32_t size;     /* the byte count of its data; 0 when it does not load */
  const char* name;  /* its name in the store, such as "4711_User" */
  const char* fault; /* null when the record loads. Otherwise why it does
                        not, one line of UTF-8: its stored form does not
                        decode (an item it should not have, a value beyond
                        its limit), its items do not match the checksum the
                        store keeps with them (damaged or changed after the
                        save), or its Id or Type is not that of its name
                        ("its Id item holds 1, not the 4 of its name"). */
} SeftaRecordEntry;

/* Called once per record. Return 0 to go on, anything else to stop. */
typedef int (*SeftaRecordEntryVisitor)(void* context,
                                       const SeftaRecordEntry* record);

/* As SeftaForEachRecord, but a record that does not load does not fail the
 * listing: it is visited in its place among the others, with its name and
 * the cause in `fault`, so that one damaged record never hides the rest.
 * Such a record is refused by SeftaLoadById and SeftaLoadImpById (6); it is
 * still replaced whole by SeftaSaveById and SeftaSaveImpById and removed by
 * SeftaDeleteById and SeftaDeleteImpById. A record deleted by another
 * caller while the list is taken is left out. 1 null db or visitor; 2 no
 * memory for the list; 6 a handle that is not open, or a repository
 * failure other than a record's own (a lost server: nothing has been
 * visited then). Locking and threads as SeftaForEachRecord. */
SEFTA_EXPORT SeftaStatus SeftaForEachRecordEx(DbHandle db,
                                              SeftaRecordEntryVisitor visit,
                                              void* context);

/* ---- Extension: checking a database ----------------------------------- */

/* What a SeftaCheckFault is about. */
#define SEFTA_FAULT_STORAGE 1 /* the storage that holds the records */
#define SEFTA_FAULT_RECORD 2  /* one record */

/* One fault that SeftaCheckDb found; `text` is valid only during the
 * visit. */
typedef struct SeftaCheckFault {
  int what;         /* SEFTA_FAULT_* */
  RecordKind kind;  /* record: its kind and id; 0 for the storage */
  int64_t id;
  const char* text; /* what is wrong, one line of UTF-8: for a record such
                       as "the data does not deserialize (status 5)" or
                       "appended buffer in element 1: ..." */
} SeftaCheckFault;

/* Called once per fault. Return 0 to go on, anything else to stop. */
typedef int (*SeftaCheckVisitor)(void* context, const SeftaCheckFault* fault);

/* Checks the database without changing it (one opened read-only too) and
 * calls `visit` once per fault found: the storage's first, then the
 * records' in the order of kind, then id. The database is sound when
 * `visit` is not called. What is checked:
 *   - the storage. A database file: SQLite's integrity check of the whole
 *     file (PRAGMA integrity_check, which stops after 100 errors; each line
 *     of its messages is a fault) and that every item row belongs to an
 *     object. A PostgreSQL server keeps its own storage sound; there the
 *     connection's schema must hold the store's three tables, its version
 *     table must name a store of a version this library reads, and every
 *     item row must belong to an object.
 *   - every record that SeftaForEachRecordEx lists: it must load (its items
 *     decode and match the checksum the store keeps with them, and its Id
 *     and Type are those of its name), and its data must deserialize, every
 *     appended buffer inside it too (nested at most 64 deep, as
 *     SeftaAppendImp reads them). A record of one byte or less is an empty
 *     collection.
 *   - a store of the format before checksums (opened read-only, which
 *     leaves it as it is) is a storage fault: its records' data cannot be
 *     verified until a read-write open brings it to the current format.
 * A part of the check that cannot be carried out (a lost server, records
 * that cannot be listed) is a storage fault that says why; the rest is
 * still checked. *records, when `records` is not null, receives the number
 * of records checked. 0 the check ran to its end, also when it found faults
 * or the visitor stopped early; 1 null db or visitor; 2 no memory; 6 a
 * handle that is not open (also one that another thread closed during the
 * check), or the library's repository project does not open; nothing is
 * visited on these. The faults are visited after the check, without the
 * global lock, so `visit` may call any function of the library. The storage
 * check and the listing hold the global lock, so the database functions of
 * other threads wait for them; the records are then loaded one at a time,
 * as SeftaLoadById loads them. */
SEFTA_EXPORT SeftaStatus SeftaCheckDb(DbHandle db, SeftaCheckVisitor visit,
                                      void* context, uint32_t* records);

/* ---- Extension: change notification ---------------------------------- */

/* Every save and delete of a record (SeftaSaveById, SeftaSaveImpById,
 * SeftaDeleteById, SeftaDeleteImpById, each record of a committed batch)
 * gives the record a new version, in the store, in the transaction that
 * changes it: the database's highest version so far plus one, so that a
 * change made by any thread, process or machine is seen by every other.
 * A version is a number above 0. A record's versions only grow, and a
 * record keeps its version when it is deleted (the delete is a change), so
 * a save after a delete gives it a higher one still; the records of one
 * batch (and the objects of one transaction) share a version. A record
 * that has not changed since its database began to keep versions (every
 * record of a store of an older format, until it is saved or deleted) has
 * version 0. The database's version is the highest of its records' and
 * objects'. A change that fails, or a batch that is aborted, gives no
 * version.
 *
 * How a host loads a record and then follows it without missing a change:
 *   1. SeftaGetRecordVersion -> v (before the load);
 *   2. load the record (SeftaTryLoadImpById, SeftaTryLoadById);
 *   3. SeftaWaitForRecordChange(db, kind, id, v, timeout, &change): it
 *      answers 0 at once when a change came after step 1, also one that
 *      came between steps 1 and 2 (which the load may already show: a
 *      change is then seen twice, never not at all); otherwise when the
 *      next one comes;
 *   4. load again, set v = change.version, and go on at step 3.
 * The same with SeftaGetDbVersion and SeftaWaitForDbChange follows every
 * record of the database. The version is read before the load because a
 * change between the load and a later read of the version would be lost.
 *
 * Waits. A wait looks at the store, and when nothing has changed pauses
 * for at most 20 ms before it looks again, without the global lock and
 * without the database's own lock, so the calls of other threads go on
 * meanwhile. A look is cheap: a database file tells another connection's
 * commit by SQLite's PRAGMA data_version without reading a table, a
 * server by the notification (LISTEN/NOTIFY) that each save, delete and
 * batch sends in its transaction, delivered at its commit; only when that
 * tells of a commit are the versions read. A change is thus seen within
 * about 20 ms on a file, as soon as its notification arrives on a server.
 * While a wait runs, SeftaCloseDb of any database of the process makes it
 * end at once with 6 (the close waits for that, not for the timeout).
 * Several threads may wait on one database at once. */

/* One change of a record, as a wait reports it. */
typedef struct SeftaChange {
  RecordKind kind; /* the record's kind and id */
  int64_t id;
  int64_t version; /* the record's version after the change */
  int32_t deleted; /* 1 when the change deleted the record, else 0 */
} SeftaChange;

/* Called once per changed record. Return 0 to go on, anything else to
 * stop. */
typedef int (*SeftaChangeVisitor)(void* context, const SeftaChange* change);

/* Stores the version of the record of (kind, id) in *version: 0 when it
 * has not changed since the database keeps versions (also a record that
 * is not there and never was). One quick read of the store. 0 done; 1 null
 * db or version, or a kind other than 0, 1, 2; 2 the database keeps no
 * versions: a store of an older format opened read-only (one read-write
 * open brings it to the current format); 6 a handle that is not open, or
 * a failure of the store. *version is 0 on every status but 0. Threads:
 * any; it holds the global lock for the read. */
SEFTA_EXPORT SeftaStatus SeftaGetRecordVersion(DbHandle db, RecordKind kind,
                                               int64_t id, int64_t* version);

/* Stores the database's version in *version: the highest version of any
 * record (or other object) of it, 0 when none has changed yet. Statuses
 * and threads as SeftaGetRecordVersion. */
SEFTA_EXPORT SeftaStatus SeftaGetDbVersion(DbHandle db, int64_t* version);

/* Waits until the record of (kind, id) has a version above `sinceVersion`,
 * for at most `timeoutMs` milliseconds (0: one look, no wait), and then
 * fills *change with its kind, id, new version and whether the change was
 * a delete. When several changes came since, it tells the last one. 0 a
 * change; 8 (SEFTA_NOT_FOUND) the timeout passed without one (no failure
 * message); 1 null db or change, or a kind other than 0, 1, 2; 2 the
 * database keeps no versions (as SeftaGetRecordVersion); 6 a handle that
 * is not open, a failure of the store (a lost server that does not come
 * back), or a close of a database of the process during the wait ("... the
 * database was closed during the wait"). *change is zeroed on every status
 * but 0. Threads: see "Waits" above; the calling thread is blocked for the
 * wait. */
SEFTA_EXPORT SeftaStatus SeftaWaitForRecordChange(DbHandle db,
                                                  RecordKind kind, int64_t id,
                                                  int64_t sinceVersion,
                                                  uint32_t timeoutMs,
                                                  SeftaChange* change);

/* Waits until a record of the database has a version above `sinceVersion`,
 * for at most `timeoutMs` milliseconds (0: one look), and then calls
 * `visit` for every record changed since, in the order of their versions:
 * each record once, with its last change. Objects that are not records by
 * id (SeftaSaveObject's) do not end the wait and are not visited. *version
 * (when `version` is not null) receives the version the wait has seen up
 * to: the host passes it as `sinceVersion` of its next wait, which then
 * reports only later changes; on 8 it is the version at the timeout (at
 * least `sinceVersion`), so the objects that are not records are passed
 * over. `visit` is called after the wait has let the database go, without
 * any lock, so it may call any function of the library; once it answers
 * other than 0 the rest of the list is dropped. 0 changes visited; 8 the
 * timeout passed without a change of a record (no failure message); 1 null
 * db or visitor; 2 no versions (as SeftaGetRecordVersion) or no memory for
 * the list; 6 as SeftaWaitForRecordChange. Threads: as
 * SeftaWaitForRecordChange. */
SEFTA_EXPORT SeftaStatus SeftaWaitForDbChange(DbHandle db,
                                              int64_t sinceVersion,
                                              uint32_t timeoutMs,
                                              SeftaChangeVisitor visit,
                                              void* context, int64_t* version);

/* ---- Extension: reading a collection element by element --------------- */

/* What a SeftaObjectView shows. */
#define SEFTA_VIEW_PROPERTY 1
#define SEFTA_VIEW_RESOURCE 2
#define SEFTA_VIEW_BUFFER 3 /* an appended buffer, unread */
#define SEFTA_VIEW_OTHER 4  /* an object of another class */

/* One object of a collection, or one appended buffer, with every item it
 * holds. Only the fields of its `what` are set; the others are zero or null.
 * Every pointer is valid only during the visit: texts point into the
 * collection's objects, `value` to a copy owned by SeftaForEachObject. */
typedef struct SeftaObjectView {
  uint32_t element; /* place of the element among the collection's elements,
                       from 0, in the order SeftaSerialize writes them */
  uint32_t member;  /* place of the object in its element, from 0 */
  int what;         /* SEFTA_VIEW_* */
  int64_t id;       /* property, resource */
  const char* name; /* property, resource; null when unset */
  const VARIANT* value;    /* property */
  int32_t flags;           /* property: its Flags item */
  const wchar_t* category; /* property: whole, never cut; null when unset */
  int32_t level;           /* resource */
  const char* workstation; /* resource; null when unset */
  const char* folder;      /* resource; null when unset */
  const void* data;        /* buffer: the serialized collection, as given to
                              SeftaAppend */
  uint32_t size;           /* buffer: its byte count */
} SeftaObjectView;

/* Called once per object or appended buffer. Return 0 to go on, anything
 * else to stop. It must not change the collection. */
typedef int (*SeftaObjectVisitor)(void* context, const SeftaObjectView* view);

/* Calls `visit` for every member of every element of the collection, in
 * element order, then member order: the whole content, with the items that
 * the walks do not deliver (folders, full categories) and the grouping of
 * objects into elements. Hidden properties are shown like any other. An
 * appended buffer is shown once, unread (SeftaDeserialize reads it); an
 * element whose objects were moved out is passed over. The collection does
 * not change. 0 also when the visitor stopped early; 1 null handle or
 * visitor; 6 an object's items cannot be read (the visits before it have
 * been made). Not guarded: use the collection from one thread at a time. */
SEFTA_EXPORT SeftaStatus SeftaForEachObject(ImpHandle handle,
                                            SeftaObjectVisitor visit,
                                            void* context);

/* ---- Extension: a user's effective profile --------------------------- */

/* One record of an effective profile, in the order it is applied. `kind`
 * and `id` are the caller's; `status` is written by SeftaBuildEffective:
 * 0 the record was applied (an empty record too), 8 the database holds no
 * such record and it was skipped, 2 it was not reached (the build failed
 * before it), otherwise the status that ended the build at this record. */
typedef struct SeftaLayer {
  RecordKind kind;
  int64_t id;
  SeftaStatus status;
} SeftaLayer;

/* The layer of an object that `destination` held before the build. */
#define SEFTA_LAYER_NONE 0xFFFFFFFFu

/* One object of an effective profile: the object as SeftaForEachObject
 * shows it (valid only during the visit) and where it came from, each a
 * place in the caller's `layers` array or SEFTA_LAYER_NONE. */
typedef struct SeftaEffectiveObject {
  const SeftaObjectView* object;
  uint32_t layer;            /* the record whose object this is */
  uint32_t levelLayer;       /* resource: the record whose add last changed
                                its Level (an override of mode 3 or a merge
                                of a later record); `layer` otherwise */
  uint32_t workstationLayer; /* resource: the same for its Workstation (a
                                merge); `layer` otherwise */
} SeftaEffectiveObject;

/* Called once per object of the effective profile. Return 0 to go on,
 * anything else to stop. It must not change the collection. */
typedef int (*SeftaEffectiveVisitor)(void* context,
                                     const SeftaEffectiveObject* object);

/* Builds an effective profile: applies the records of `layers`, in their
 * order, to `destination` with the library's own rules, each record as
 * SeftaAppendImp(destination, <the record's collection>, flags) would, and
 * then, when `visit` is not null, visits every object of `destination`
 * with the record it came from. The natural order is from the most general
 * to the most particular: the SLP groups, then the groups, then the user.
 *
 * How a record settles an object whose name (resources: whose key of the
 * search bits of `flags`) an earlier record, or the destination itself,
 * holds already is the add mode of `flags` (bits 0-3) and nothing else:
 *   SEFTA_ADD_OVERRIDE (3): a property replaces the earlier one; a resource
 *     gives its level to the earlier member of the same workstation (which
 *     keeps its layer, with levelLayer the later record), else joins it.
 *   SEFTA_ADD_KEEP (7): a property keeps the earlier one and drops the new;
 *     a resource merges through the destination's merge callback
 *     (SeftaImpSetMergeCallback), and without one the earlier one stays.
 *   SEFTA_ADD_JOIN (1): a property joins the earlier one's element; a
 *     resource merges as in mode 7.
 *   SEFTA_ADD_APPEND (4): both join the earlier one's element.
 *   SEFTA_ADD_EXCLUSIVE (2): the new object is refused; when it is the last
 *     of its element the build ends with 4, as SeftaAppendImp does.
 *   SEFTA_ADD_SEPARATE (5) and every other mode: the new object is added
 *     beside the earlier one (mode 5 without a lookup: the destination then
 *     scans its lookups).
 * A record applied twice is applied twice.
 *
 * Every record is loaded (SeftaTryLoadImpById) before `destination` is
 * touched: a missing record is skipped (its status 8, no failure message);
 * one that does not load (damaged, unreadable data, a lost server) fails
 * the build with 6, or 2 for want of memory, and `destination` is left as
 * it was. Once the records are applied, an add status other than 0 and 7
 * ends the build with that status; what was applied stays in
 * `destination`, and nothing is visited.
 *
 * The caller keeps `destination` (one of its own, with its merge callback
 * if it wants one; objects it held before keep SEFTA_LAYER_NONE) and the
 * `layers` array; no other memory is handed out. The visits come in the
 * order and with the views of SeftaForEachObject. 0 built (also with
 * records skipped, or when the visitor stopped early); 1 null db or
 * destination, null layers with count above 0, or a kind other than 0, 1,
 * 2 (nothing is loaded then); 2 no memory; 6 a record that does not load, a
 * handle that is not open, or an object whose items cannot be read;
 * otherwise the add's status. Threads: the loads are those of
 * SeftaTryLoadImpById (any thread; a thread's open batch is seen by its
 * own build); `destination` is not guarded and belongs to the calling
 * thread during the call. `visit` runs without the global lock and may call
 * any function of the library, but must not change `destination`. */
SEFTA_EXPORT SeftaStatus SeftaBuildEffective(DbHandle db,
                                             ImpHandle destination,
                                             SeftaLayer* layers,
                                             uint32_t count, uint32_t flags,
                                             SeftaEffectiveVisitor visit,
                                             void* context);
/* ---- Extension: comparing two collections ----------------------------- */

/* What a SeftaDiffEntry reports. */
#define SEFTA_DIFF_ADDED 1   /* an object only `after` holds */
#define SEFTA_DIFF_REMOVED 2 /* an object only `before` holds */
#define SEFTA_DIFF_CHANGED 3 /* an object both hold, with other items */

/* The items a change is about (SeftaDiffEntry.items), one bit each. */
#define SEFTA_DIFF_ITEM_NAME 0x01        /* the name's letter case */
#define SEFTA_DIFF_ITEM_ID 0x02          /* property, resource */
#define SEFTA_DIFF_ITEM_VALUE 0x04       /* property: type or content */
#define SEFTA_DIFF_ITEM_FLAGS 0x08       /* property: the whole Flags word */
#define SEFTA_DIFF_ITEM_CATEGORY 0x10    /* property */
#define SEFTA_DIFF_ITEM_LEVEL 0x20       /* resource */
#define SEFTA_DIFF_ITEM_WORKSTATION 0x40 /* resource: its letter case */
#define SEFTA_DIFF_ITEM_FOLDER 0x80      /* resource */
#define SEFTA_DIFF_ITEM_DATA 0x100       /* appended buffer: its bytes */

/* One difference. The views show the object's items as SeftaForEachObject
 * shows them (element and member are its place in its own collection); they
 * and every pointer in them are valid only during the visit. */
typedef struct SeftaDiffEntry {
  int change;      /* SEFTA_DIFF_ADDED, _REMOVED or _CHANGED */
  int what;        /* SEFTA_VIEW_PROPERTY, _RESOURCE, _BUFFER or _OTHER */
  uint32_t occurrence; /* which of the objects of that identity, from 0 */
  uint32_t items;  /* changed: the SEFTA_DIFF_ITEM_* bits of the items that
                      differ; 0 for an added or removed object */
  const SeftaObjectView* before; /* the object in `before`; null if added */
  const SeftaObjectView* after;  /* the object in `after`; null if removed */
} SeftaDiffEntry;

/* Called once per difference. Return 0 to go on, anything else to stop. */
typedef int (*SeftaDiffVisitor)(void* context, const SeftaDiffEntry* entry);

/* Compares two collections object by object and calls `visit` once per
 * difference: an object that only `after` holds is added, one that only
 * `before` holds is removed, and one that both hold with other items is
 * changed, with both views and the items that differ.
 *
 * What makes two objects the same object (their identity):
 *   - a property: its Name with ASCII letters in any case, as SeftaFindProp
 *     finds it (an unset name is a name of its own, not the empty one);
 *   - a resource: its Name and its Workstation, each with ASCII letters in
 *     any case, as SeftaFindRes finds a member of a group;
 *   - an appended buffer, or an object of another class: its place among
 *     the collection's buffers (or such objects).
 * Where one collection holds several objects of one identity (properties
 * joined under one name, members added beside each other), the first of
 * them, in element order and then member order, is the same object as the
 * first of the other collection, the second as the second, and so on; the
 * rest are added or removed. `occurrence` tells which one it is.
 *
 * What makes the same object changed (any of these, named in `items`):
 *   - the Name's or Workstation's exact letters: a name that differs only in
 *     letter case is one object changed, not one removed and one added;
 *   - a property's Id, its Flags word (add mode and hidden bit included, as
 *     stored), its Value's type (VT_I4 5 and VT_I8 5 differ, as do VT_I4 5
 *     and the text "5") or content, compared bit for bit (a BSTR by its
 *     characters; 0.0 and -0.0 differ, a NaN equals the same NaN), and its
 *     Category, where an unset category equals the empty one (every read of
 *     the library delivers the empty text for both);
 *   - a resource's Id, Level and szFolder, where an unset folder differs
 *     from the empty one (a search by folder tells them apart);
 *   - an appended buffer's bytes: buffers are compared unread.
 * The place of an object, the order of the elements and how objects are
 * grouped into elements are not compared: collections that hold the same
 * objects in another order compare equal, though their serialized bytes
 * differ. Hidden properties are compared like any other.
 *
 * The order of the visits is fixed by the identities alone, whatever the
 * order of the elements: properties first, then resources, appended
 * buffers, other objects; among properties by the Name lower-cased and
 * compared byte by byte (an unset name first); among resources by Name,
 * then Workstation, both so; then by `occurrence`.
 *
 * *differences, when `differences` is not null, receives the number of
 * differences, also when `visit` stopped early; `visit` may be null when
 * only that number is wanted. 0 compared (also when there are differences,
 * or the visitor stopped); 1 null `before` or `after`, or both `visit` and
 * `differences` null; 2 no memory; 6 an object's items cannot be read.
 * Nothing is visited and *differences is left as it was on 1, 2 and 6.
 * Both collections are read whole before the first visit (a copy of each
 * object's value is kept until the call returns), so a visitor that stops
 * early saves only its own work. `before` and `after` may be the same
 * collection (no differences). Neither collection is changed, and no lock
 * is taken: as for every collection, no other thread may use either during
 * the call, and `visit` must not change them. */
SEFTA_EXPORT SeftaStatus SeftaDiffCollections(ImpHandle before,
                                              ImpHandle after,
                                              SeftaDiffVisitor visit,
                                              void* context,
                                              uint32_t* differences);

/* ---- Extension: connection texts without their passwords ------------- */

/* Writes `connectInfo` with every password replaced by "***" into `out`,
 * for a host that shows or logs a connection text: the password of a
 * "postgresql://user:password@host/db" URI (also one that holds an
 * unencoded '/', '?' or '@', both as libpq reads it and as it was meant),
 * password parameters of its query ("?password=..."), the same of a URI of
 * any other scheme (which SeftaOpenDb refuses), and password words of
 * libpq's key/value form; a file path comes back unchanged. On entry *size is the byte size of `out`
 * (which may be null when it is 0); on return it is the size the masked
 * text needs, its terminating zero included. 0 written whole; 1 null
 * connectInfo or size; 2 `out` is too small (it then holds as much as fits,
 * zero-terminated, when *size was above 0). The library masks its own
 * messages the same way. */
SEFTA_EXPORT SeftaStatus SeftaMaskConnectInfo(const char* connectInfo,
                                              char* out, uint32_t* size);

/* ---- Extension: searching the records of a database ------------------ */

/* What a SeftaRecordQuery looks for. */
#define SEFTA_MATCH_PROPERTY 1
#define SEFTA_MATCH_RESOURCE 2
/* SeftaRecordQuery.kind: records of every kind. */
#define SEFTA_KIND_ANY 255

/* A search of records: one find, as the library's own finds make it on a
 * loaded record. */
typedef struct SeftaRecordQuery {
  int what;         /* SEFTA_MATCH_* */
  RecordKind kind;  /* SEFTA_KIND_* or SEFTA_KIND_ANY */
  uint32_t flags;   /* the find's search bits: SEFTA_SEARCH_BY_NAME, or
                       SEFTA_SEARCH_BY_NAME_ALT, which also finds hidden
                       properties; 0 is SEFTA_SEARCH_BY_NAME */
  const char* name; /* the name, found as SeftaFindProp and SeftaFindRes
                       find it (a property's in any letter case). Required
                       for a property; null for a resource: any group,
                       each found by the name of its first member */
  const VARIANT* value;    /* property: null for any value; otherwise the
                              found value must be of this type and equal
                              (texts unit for unit, numbers by value) */
  const char* workstation; /* resource: the match text of SeftaFindRes
                              ("*..." or null: the group's first member;
                              otherwise a member's workstation in any
                              letter case), at most 259 characters */
  const char* folder;      /* resource: when not null, the match text of
                              SeftaFindResByFolder instead of workstation */
} SeftaRecordQuery;

/* Called once per record that matched. Return 0 to go on, anything else
 * to stop. */
typedef int (*SeftaRecordMatchVisitor)(void* context, RecordKind kind,
                                       int64_t id);

/* Calls `visit` for every record of the database that the query matches,
 * in the order of kind, then id: the records in which a host that loads
 * the record (SeftaTryLoadImpById) and calls SeftaFindProp (flags
 * `query->flags`; with a value, also comparing it), SeftaFindRes or
 * SeftaFindResByFolder would find the object. Records are listed as
 * SeftaForEachRecord lists them. A record that does not load (damaged, or
 * a failure of the store while it is loaded) is passed over and counted in
 * *unreadable; *searched receives the number of records searched (both
 * optional). Nothing is changed. 0 at least one record matched (also when
 * the visitor stopped early); 8 none did; 1 null db, query or visitor, a
 * `what` or `kind` out of range, flags other than 0, 0x10 and 0x40, a
 * property without name, a resource without name, workstation or folder,
 * or both workstation and folder, or a workstation of more than 259
 * characters; 2 no memory; 6 a handle that is not open, or the records
 * cannot be listed. The records are loaded one at a time, each under the
 * global lock as SeftaLoadImpById loads; the visits come after the search,
 * without the lock, so `visit` may call any function of the library. */
SEFTA_EXPORT SeftaStatus SeftaFindRecords(DbHandle db,
                                          const SeftaRecordQuery* query,
                                          SeftaRecordMatchVisitor visit,
                                          void* context, uint32_t* searched,
                                          uint32_t* unreadable);

/* ---- Extension: reading what a damaged record still holds ------------ */

/* The size of the texts of a SeftaReadStop, terminating zero included;
 * longer texts are cut at a character boundary. */
#define SEFTA_CAUSE_CHARS 256

/* Where the read of a serialized collection stopped. The element and
 * object numbers count from 0 in the order of the bytes (an objects
 * element without objects counts). */
typedef struct SeftaReadStop {
  int whole;        /* 1 when the bytes read to their end, else 0 */
  uint32_t offset;  /* where the piece that failed begins, in bytes from
                       the start of the data: an element's kind byte, an
                       object's length, an appended buffer's size */
  uint32_t element; /* the element being read when it failed */
  uint32_t object;  /* its object being read when it failed */
  uint32_t objects; /* objects read and kept before the fault */
  char cause[SEFTA_CAUSE_CHARS]; /* why the read stopped, one line of
                                    UTF-8; empty when whole */
  char fault[SEFTA_CAUSE_CHARS]; /* SeftaSalvageById: why the record does
                                    not load (as SeftaForEachRecordEx says
                                    it); empty when it loads */
} SeftaReadStop;

/* Reads a serialized collection as far as it goes, into a new collection
 * stored in *outHandle, which the caller deletes: SeftaDeserialize, except
 * that at a fault the objects read before it are kept, those of the
 * element being read included, and *stop says where and why it stopped.
 * Appended buffers are kept unread as SeftaDeserialize keeps them (read
 * each again with this function). The buffer stays the caller's. 0 the
 * bytes read whole; 5 the read stopped at a fault, *outHandle holding what
 * came before it (perhaps nothing); 1 null outHandle or stop, or a null
 * buffer with a size; 2 no memory for the collection (*outHandle null).
 * A size of 0 or 1 is an empty collection. Threads: as SeftaDeserialize. */
SEFTA_EXPORT SeftaStatus SeftaDeserializeSalvage(const char* buffer,
                                                 uint32_t size,
                                                 ImpHandle* outHandle,
                                                 SeftaReadStop* stop);

/* Reads the record of (kind, id) as far as it goes, into a new collection
 * stored in *outHandle, which the caller deletes, and never changes the
 * store (a database opened read-only serves). Its Data is read as
 * SeftaDeserializeSalvage reads it, also when the record does not load
 * because its items do not match the checksum the store keeps with them
 * or its Id or Type is not that of its name: stop->fault then says so.
 * A record whose stored items do not decode yields no object. 0 the
 * record loads and its Data reads whole; 5 it is damaged, *outHandle
 * holding the objects read before the fault; 8 no record of (kind, id),
 * *outHandle null, without a failure message; 1 null db, outHandle or
 * stop, or a kind other than 0, 1, 2; 2 no memory; 6 a handle that is not
 * open, or a failure of the store (*outHandle null on 1, 2, 6 and 8).
 * Loads under the global lock as SeftaLoadById does; threads as
 * SeftaLoadImpById. */
SEFTA_EXPORT SeftaStatus SeftaSalvageById(DbHandle db, RecordKind kind,
                                          int64_t id, ImpHandle* outHandle,
                                          SeftaReadStop* stop);

#ifdef __cplusplus
} /* extern "C" */

/* These eight functions are exported under C++ (type-decorated) names. */

/* Hands out the handle of the first object of the element whose first
 * object has `name`; it stays owned by the collection. `flags` is ignored.
 * 1 null handle or name; 8 not found. */
SEFTA_EXPORT SeftaStatus SeftaFindObject(ImpHandle handle, const char* name,
                                         void** object, uint32_t flags);

/* As SeftaFindObject, by id; 1 for id -1. */
SEFTA_EXPORT SeftaStatus SeftaFindObjectById(ImpHandle handle, int64_t id,
                                             void** object, uint32_t flags);

/* Stores resFlags & mask in *enabled. 1 for a null enabled. */
SEFTA_EXPORT SeftaStatus SeftaIsCustResFlagEnabled(uint32_t resFlags,
                                                   uint32_t mask,
                                                   int* enabled);

/* Loads into the handle at *object (a fresh one when null) the database
 * object it designates. On failure the handle has been ended. */
SEFTA_EXPORT SeftaStatus SeftaLoadObject(void* db, void** object);

/* Switches the database to writing and saves the object. */
SEFTA_EXPORT SeftaStatus SeftaSaveObject(void* db, void* object);

/* Deletes the object from the database and ends its handle, whatever the
 * outcome. 6 when the delete failed. */
SEFTA_EXPORT SeftaStatus SeftaDeleteObject(void* db, void* object,
                                           int deleteFlags);

/* Not implemented: always 2. */
SEFTA_EXPORT SeftaStatus SeftaAddObject(void* first, int64_t second,
                                        const char* third, void* fourth,
                                        uint32_t fifth);

/* Not implemented: always 2. */
SEFTA_EXPORT SeftaStatus SeftaGetNextObject(void* first, void** second,
                                            int64_t* third, char** fourth,
                                            void** fifth, uint32_t sixth);

#endif /* __cplusplus */

#endif /* SEFTA_SEFTA_H_ */
