#include "store/record_name.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace sefta::store {
namespace {

struct KindSuffix {
  RecordKind kind;
  const char* suffix;
};

// Both directions of the scheme read this one table.
constexpr KindSuffix kSuffixes[] = {
    {SEFTA_KIND_GROUP, "_Group"},
    {SEFTA_KIND_USER, "_User"},
    {SEFTA_KIND_SLP_GROUP, "_SLPGroup"},
};

}  // namespace

void iSefRecordName(RecordKind kind, int64_t id, char* name) {
  memset(name, 0, kRecordNameSize);
  for (const KindSuffix& entry : kSuffixes) {
    if (entry.kind != kind) continue;
    // PRId64 is the portable spelling of the scheme's "%I64d".
    snprintf(name, kRecordNameSize, "%" PRId64 "%s", id, entry.suffix);
    return;
  }
  // Any other kind: the name stays empty.
}

bool IsRecordKind(RecordKind kind) {
  for (const KindSuffix& entry : kSuffixes) {
    if (entry.kind == kind) return true;
  }
  return false;
}

bool iSefParseRecordName(std::string_view name, RecordKind* kind,
                         int64_t* id) {
  const size_t underscore = name.find('_');
  if (underscore == std::string_view::npos || underscore == 0) return false;
  const std::string_view suffix = name.substr(underscore);
  bool known = false;
  for (const KindSuffix& entry : kSuffixes) {
    if (suffix == entry.suffix) {
      *kind = entry.kind;
      known = true;
      break;
    }
  }
  if (!known) return false;
  const char* begin = name.data();
  const char* end = begin + underscore;
  auto [stop, error] = std::from_chars(begin, end, *id);
  if (error != std::errc() || stop != end) return false;
  // from_chars also takes leading zeros and "-0": only the spelling that
  // iSefRecordName forms names the record of that id.
  char canonical[kRecordNameSize];
  iSefRecordName(*kind, *id, canonical);
  return name == canonical;
}

}  // namespace sefta::store
