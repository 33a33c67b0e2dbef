/*
 * Bodies of the page commands that name a file by token. The entry is looked up in the registry,
 * and the digests or the requested byte range come from the file on disk.
 */
#include "prepare/files/file_commands.h"

#include "prepare/files/digests.h"

namespace ktl::prepare::commands {

Result<json::Value> file_sha256(files::Files& files, std::string_view token) {
  auto digests = files.digests(token);
  if (!digests) return digests.failure();
  json::Value reply = json::Value::object();
  reply["sha256"] = digests->sha256;
  reply["pieces"] = digests->pieces_base64();
  return reply;
}

Result<std::string> file_read(files::Files& files, std::string_view token, std::uint64_t offset,
                              std::uint64_t length) {
  auto entry = files.get(token);
  if (!entry) return entry.failure();
  // `get` returns a copy of the entry, so the read runs without the registry's lock.
  return upload::read(entry->path, offset, length);
}

}  // namespace ktl::prepare::commands
