// What put and sync do with audio the player cannot play: copy it as it is with a line
// saying so, or (with --transcode) store the MP3 the queue made of it, under the source's
// name with its last extension made ".mp3", and with the source's time. Files that are
// not audio at all are copied as they are, silently.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velk/velk.h>

#include "core/cli_core.h"
#include "transcode/content_kind.h"
#include "transcode/convert_queue.h"

namespace velk::cli {

// The file to store: where its bytes are read from, the name it is stored under, its
// size; `converted` holds the temporary MP3 open while it is stored.
struct FileToStore {
    std::string read_from;
    std::string name;
    std::uint64_t size = 0;
    TempFile converted;
    OpenedHostFile host;  // the host file, as the look at its content left it
};

// Throws Failure (the host's reason) when the host file `absolute` cannot be read: as
// the look at its content found, or by asking the host when it did not look.
void CheckReadable(const std::string& absolute, const FileToStore& file);

// Stores the file under `name` in the player's current directory (velk_write_file_as's
// results): read through the descriptor open on it when there is one, else by its path.
int WriteToPlayer(velk_progress* sink, const FileToStore& file, const std::string& name);

class PutTranscoding;

// The quality put's and sync's --transcode[=TEXT] asks for: nothing when the option is not
// `given`; throws UsageError for a TEXT ParseMp3Quality refuses.
std::optional<Mp3Quality> TranscodeQuality(bool given, const std::string& text);

// The progress label of a file being stored, with how far the conversions are.
std::string WithStatus(const std::string& label, const PutTranscoding& transcoding);

class PutTranscoding {
  public:
    // quality: empty for no conversion (files the player cannot play are copied as they
    // are). Fails when conversion is asked for and the converter module is missing.
    PutTranscoding(const Globals& globals, std::optional<Mp3Quality> quality);

    // Starts converting, in the order they will be stored, what the host paths hold.
    void Prescan(const std::vector<std::string>& host_paths);

    // The file to store for the host file `absolute` named `name`; throws Failure when
    // a conversion fails (the command goes on with the next file).
    FileToStore Prepare(const std::string& absolute, const std::string& name, std::uint64_t size);

    // For the progress line, beside the file being stored: how far the conversions are
    // ("5 converted, 3 ahead, 4 converting"); empty when nothing is converted.
    std::string Status() const;
    // Whether the file would be stored converted (sync plans by it).
    bool Converts(const std::string& path, const std::string& name) const;
    // Queues one file to be converted ahead, in the order files are stored. The queue
    // gets them a window at a time (or when a file is asked for), so its workers see
    // enough at once to start the longest first.
    void Expect(const std::string& path);

  private:
    void PrescanPath(const std::string& path, int depth);
    void Flush();

    const Globals& globals_;
    std::unique_ptr<ConvertQueue> queue_;
    // Started by the first source that needs FFmpeg's converter, not before: a put of FLACs
    // never loads it.
    std::optional<ConverterPreload> ffmpeg_preload_;
    std::vector<std::string> expected_;  // not yet handed to the queue
};

}  // namespace velk::cli
