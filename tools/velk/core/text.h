// Text shown to people and scripts: sizes, safe names, times, JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velk::cli {

// "512 B", "12.3 KiB", "4.0 MiB": the unit every message about space uses.
std::string HumanSize(std::uint64_t bytes);

// A player or host name as one safe line: control bytes, DEL, backslash and bytes
// that are not UTF-8 become \xNN escapes, so a hostile name cannot move the cursor
// or fake another line.
std::string EscapeName(std::string_view name);
// "PATH: <strerror(errno)>", for a host call that just failed.
std::string HostError(const std::string& path);

bool IsValidUtf8(std::string_view text);

// Calendar seconds (UTC) as local "YYYY-MM-DD HH:MM"; the player stores local time.
// -1 (not representable) shows as dashes of the same width.
std::string LocalDateTime(std::int32_t seconds);

// The kind the player gives an entry, by the writer's own rule (wire/name_kind.h):
// "d", "pcm", "mp3" or "file".
std::string_view KindOf(std::string_view name, bool is_directory);

// Builds one JSON document (nlohmann-json underneath), keys in the order given. A key is
// ignored where the value goes into an array.
class Json {
  public:
    Json();
    ~Json();
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;

    Json& BeginObject(std::string_view key = {});
    Json& EndObject();
    Json& BeginArray(std::string_view key = {});
    Json& EndArray();
    Json& String(std::string_view key, std::string_view value);
    Json& Number(std::string_view key, std::int64_t value);
    Json& Unsigned(std::string_view key, std::uint64_t value);
    Json& Bool(std::string_view key, bool value);
    // value rounded to that many decimals; null when it is not a finite number.
    Json& Fixed(std::string_view key, double value, int decimals);
    Json& Null(std::string_view key);
    // A name from the player: a string, plus its bytes in hex when it is not UTF-8.
    Json& Name(std::string_view key, std::string_view name);
    // The document on one line: control bytes and DEL as \u escapes with capital hex,
    // bytes that are not UTF-8 as U+FFFD (Name() adds the exact bytes beside them).
    const std::string& Text() const;

  private:
    struct Tree;
    std::unique_ptr<Tree> tree_;
    mutable std::string text_;
};

std::string JsonQuote(std::string_view text);

}  // namespace velk::cli
