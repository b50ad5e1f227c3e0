/* profile: keeps the profile of one user in a sefta database, in C.
 *
 * Usage: profile [DATABASE]    (default: profile.db in the current folder)
 *
 * Every run loads the collection of user 42 (or starts an empty one when the
 * user has none yet), counts the run, sets the theme and the editor's level,
 * saves the collection, then opens the database again read-only and reads
 * the profile back. A profile that fails to load is never saved over: the
 * run stops. The library's failure messages go to stderr. Exit status 0 when
 * what was read equals what was saved. */
#include <sefta/debug.h>
#include <sefta/sefta.h>
#include <stdio.h>
#include <wchar.h>

#define USER_ID 42

/* The message sink: the library's failures, one line each. */
static void PrintFailure(void* context, int component, int levelA, int levelB,
                         const char* text) {
  (void)context;
  if (component == SEFTA_COMPONENT && SEFTA_IS_FAILURE(levelA, levelB)) {
    fprintf(stderr, "sefta: %s\n", text);
  }
}

static int Failed(const char* what, SeftaStatus status) {
  fprintf(stderr, "profile: %s failed with status %u\n", what,
          (unsigned)status);
  return 1;
}

/* The value of the property "Runs" plus one, or 1 in a new profile. */
static int32_t NextRun(ImpHandle profile) {
  char name[] = "Runs";
  char* key = name;
  int64_t id = 0;
  int32_t runs = 1;
  VARIANT value;
  VariantInit(&value);
  if (SeftaFindProp(profile, &key, &id, &value, SEFTA_SEARCH_BY_NAME) ==
          SEFTA_OK &&
      V_VT(&value) == VT_I4) {
    runs = V_I4(&value) + 1;
  }
  VariantClear(&value);
  return runs;
}

static SeftaStatus SaveProfile(const char* path, int32_t* runs) {
  DbHandle db = NULL;
  ImpHandle profile = NULL;
  VARIANT value;
  SeftaStatus status = SeftaOpenDb(path, SEFTA_OPEN_READWRITE, &db);
  if (status != SEFTA_OK) return status;

  /* A user without a stored profile (8) gets a new, empty collection. Any
   * other failure leaves the stored profile alone: it is not overwritten. */
  status = SeftaTryLoadImpById(db, &profile, SEFTA_KIND_USER, USER_ID);
  if (status == SEFTA_NOT_FOUND) {
    profile = SeftaImpCreateImpHandle();
    status = profile != NULL ? SEFTA_OK : SEFTA_CANNOT;
  }
  if (status != SEFTA_OK) {
    SeftaCloseDb(db, 0);
    return status;
  }
  *runs = NextRun(profile);

  /* Override: a property of the same name is replaced. */
  VariantInit(&value);
  V_VT(&value) = VT_I4;
  V_I4(&value) = *runs;
  status = SeftaAddProperty(profile, 1, "Runs", &value, SEFTA_ADD_OVERRIDE);
  if (status == SEFTA_OK) {
    V_VT(&value) = VT_BSTR;
    V_BSTR(&value) = SysAllocString(L"dark");
    status = SeftaAddPropertyEx1(profile, 2, "Theme", &value,
                                 SEFTA_ADD_OVERRIDE, L"Display");
    VariantClear(&value);
  }
  /* Resources are grouped by name; override gives a member of the same
   * workstation the new level. */
  if (status == SEFTA_OK) {
    status = SeftaAddResEx(profile, 10, "Editor", "WS-1", "/apps/editor", 3,
                           SEFTA_ADD_OVERRIDE | SEFTA_SEARCH_BY_NAME);
  }
  if (status == SEFTA_OK) {
    status = SeftaSaveImpById(db, profile, SEFTA_KIND_USER, USER_ID);
  }
  SeftaImpDeleteImpHandle(profile);
  SeftaCloseDb(db, 0);
  return status;
}

static int ReadProfile(const char* path, int32_t runs) {
  DbHandle db = NULL;
  ImpHandle profile = NULL;
  ImpIterator* iterator = NULL;
  char* name = NULL;
  int64_t id = 0;
  int32_t level = 0;
  int ok = 1;
  VARIANT value;
  SeftaStatus status = SeftaOpenDb(path, SEFTA_OPEN_READONLY, &db);
  if (status != SEFTA_OK) return Failed("SeftaOpenDb (read-only)", status);
  status = SeftaLoadImpById(db, &profile, SEFTA_KIND_USER, USER_ID);
  SeftaCloseDb(db, 0);
  if (status != SEFTA_OK) return Failed("SeftaLoadImpById", status);

  printf("profile of user %d:\n", USER_ID);
  VariantInit(&value);
  while (SeftaGetNextProp(profile, &iterator, &name, &id, &value, 0) ==
         SEFTA_OK) {
    if (V_VT(&value) == VT_I4) {
      printf("  %s = %d\n", name, (int)V_I4(&value));
      ok = ok && V_I4(&value) == runs;
    } else if (V_VT(&value) == VT_BSTR) {
      printf("  %s = %ls\n", name, V_BSTR(&value));
      ok = ok && wcscmp(V_BSTR(&value), L"dark") == 0;
    }
    VariantClear(&value);
  }
  if (iterator != NULL) SeftaFreeIterator(&iterator);

  {
    char editor[] = "Editor";
    name = editor;
    status =
        SeftaFindRes(profile, &name, &id, "ws-1", &level, SEFTA_SEARCH_BY_NAME);
  }
  if (status == SEFTA_OK) {
    printf("  resource Editor on WS-1: level %d\n", (int)level);
  }
  ok = ok && status == SEFTA_OK && level == 3;
  SeftaImpDeleteImpHandle(profile);
  if (!ok) {
    fprintf(stderr,
            "profile: what was read back differs from what was saved\n");
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "profile.db";
  int32_t runs = 0;
  SeftaStatus status;
  SeftaSetMessageSink(PrintFailure, NULL);
  status = SaveProfile(path, &runs);
  if (status != SEFTA_OK) return Failed("saving the profile", status);
  return ReadProfile(path, runs);
}
