// The tags module: everything of velk that needs TagLib, so that only the commands that
// read or copy tags load it.
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2frame.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfilestream.h>
#include <taglib/tiostream.h>
#include <taglib/tpropertymap.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tags/tags_entries.h"

// Reads artist, album, title, track and disc tags out of MPEG files, and copies a source's tags
// and pictures onto an MP3. The exported entries at the end are thin: each fills TagLib's shared
// table, opens a stream, hands over to a helper and turns any exception into a return value. Both
// readers end in TagsOf, which reports through the caller's sink; they differ only in where the
// bytes come from, a host file or the caller's read callback. The copy gathers everything from the
// source before it opens the MP3, and passes its failures as text, empty meaning success.
#define VELK_MODULE_ENTRY extern "C" __attribute__((visibility("default")))

namespace velk::tags {
namespace {

// A read-only file whose bytes come from the module's caller.
class SourceStream : public TagLib::IOStream {
  public:
    // Keeps a reference only, so the source struct and its context must outlive the stream.
    explicit SourceStream(const velk_tags_source& source) : source_(source) {}

    TagLib::FileName name() const override { return source_.name; }

    TagLib::ByteVector readBlock(unsigned long length) override {
        // The range is cut at the file's size: at 900 in a file of 1000 bytes, a request for 4096
        // allocates and reads 100.
        const std::int64_t end =
            std::min<std::int64_t>(source_.size, at_ + static_cast<std::int64_t>(length));
        if (end <= at_) return {};
        TagLib::ByteVector out(static_cast<unsigned int>(end - at_), '\0');
        std::int64_t filled = 0;
        // The callback may give fewer bytes than asked, so it is asked again from the new
        // position. A count larger than what was left cannot be right and ends the loop like a
        // failure, before it could move the position past the end.
        while (at_ < end) {
            const std::int64_t got =
                source_.read(source_.context, at_,
                             reinterpret_cast<unsigned char*>(out.data()) + filled, end - at_);
            if (got <= 0 || got > end - at_) break;
            filled += got;
            at_ += got;
        }
        // A read that stopped early returns just the bytes that came, not the zero filling behind
        // them.
        out.resize(static_cast<unsigned int>(filled));
        return out;
    }

    // The calls that would change the file do nothing; readOnly tells TagLib that the stream
    // cannot be written.
    void writeBlock(const TagLib::ByteVector&) override {}
    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return true; }
    void seek(long offset, Position p) override {
        const std::int64_t base = p == Beginning ? 0 : p == Current ? at_ : source_.size;
        // Offsets from the end are negative: -128 in a file of 1000 bytes lands on 872, while in
        // one of 100 bytes it would be -28 and becomes 0. The position thus stays within 0 and the
        // size, which readBlock relies on.
        at_ = std::clamp<std::int64_t>(base + offset, 0, source_.size);
    }
    long tell() const override { return static_cast<long>(at_); }
    long length() override { return static_cast<long>(source_.size); }
    void truncate(long) override {}

  private:
    const velk_tags_source& source_;
    std::int64_t at_ = 0;
};

// The text is often a temporary of the caller, so the sink's callback must copy what it wants to
// keep before it returns.
void Put(velk_tags_sink& sink, int field, const std::string& text) {
    if (!text.empty()) sink.text(sink.context, field, text.data(), text.size());
}

// Takes the first frame of that id when there are several, as UTF-8; none gives an empty string,
// which Put then drops.
std::string FrameText(const TagLib::ID3v2::Tag& tag, const char* id) {
    const TagLib::ID3v2::FrameList& frames = tag.frameList(id);
    return frames.isEmpty() ? std::string() : frames.front()->toString().to8Bit(true);
}

int TagsOf(TagLib::MPEG::File& file, velk_tags_sink& sink) {
    if (!file.isValid()) return 0;
    // TagLib can hand out an empty tag object for a tag the file does not have, so the has...
    // calls decide, and null stands for absent from here on.
    const TagLib::ID3v2::Tag* v2 = file.hasID3v2Tag() ? file.ID3v2Tag() : nullptr;
    const TagLib::ID3v1::Tag* v1 = file.hasID3v1Tag() ? file.ID3v1Tag() : nullptr;
    if (v2 == nullptr && v1 == nullptr) return 0;
    // The ID3v2 tag first, the ID3v1 tag for what it leaves empty.
    const auto first = [&](TagLib::String (TagLib::Tag::*get)() const) {
        // The choice is made field by field: an ID3v2 tag with an artist but no title gives its
        // artist, and the title comes from ID3v1.
        std::string text = v2 != nullptr ? (v2->*get)().to8Bit(true) : std::string();
        if (text.empty() && v1 != nullptr) text = (v1->*get)().to8Bit(true);
        return text;
    };
    Put(sink, VELK_TAGS_ARTIST, first(&TagLib::Tag::artist));
    Put(sink, VELK_TAGS_ALBUM, first(&TagLib::Tag::album));
    Put(sink, VELK_TAGS_TITLE, first(&TagLib::Tag::title));
    if (v2 != nullptr) {
        Put(sink, VELK_TAGS_TRACK_TEXT, FrameText(*v2, "TRCK"));
        Put(sink, VELK_TAGS_DISC_TEXT, FrameText(*v2, "TPOS"));
    }
    sink.v1_track = v1 != nullptr ? static_cast<int>(v1->track()) : 0;
    return 1;
}

struct Picture {
    TagLib::String mime;
    TagLib::String description;
    int type = 3;  // front cover
    TagLib::ByteVector data;
};

// A null comment adds nothing, so callers can pass the result of a lookup or a cast unchecked.
void AddXiphPictures(TagLib::Ogg::XiphComment* comment, std::vector<Picture>& out) {
    if (comment == nullptr) return;
    for (TagLib::FLAC::Picture* p : comment->pictureList()) {
        out.push_back({p->mimeType(), p->description(), static_cast<int>(p->type()), p->data()});
    }
}

// Pictures of the formats that hold them where TagLib 1.13's common interface does not
// reach: FLAC's own blocks, Ogg's comments and MP4's cover atom.
std::vector<Picture> PicturesOf(TagLib::File* file) {
    std::vector<Picture> out;
    if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
        for (TagLib::FLAC::Picture* p : flac->pictureList()) {
            out.push_back(
                {p->mimeType(), p->description(), static_cast<int>(p->type()), p->data()});
        }
        // The comment is consulted only when there are no picture blocks, so a cover kept in both
        // places is not added twice. The false asks for no new comment where none exists.
        if (out.empty()) AddXiphPictures(flac->xiphComment(false), out);
    } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
        if (mp4->tag() != nullptr && mp4->tag()->contains("covr")) {
            for (const TagLib::MP4::CoverArt& art : mp4->tag()->item("covr").toCoverArtList()) {
                const bool png = art.format() == TagLib::MP4::CoverArt::PNG;
                // The cover atom carries neither a description nor a picture type, so these are
                // fixed.
                out.push_back({png ? "image/png" : "image/jpeg", "", 3, art.data()});
            }
        }
    } else {
        // A tag of another type makes the cast null, and the list stays empty.
        AddXiphPictures(dynamic_cast<TagLib::Ogg::XiphComment*>(file->tag()), out);
    }
    return out;
}

// TagLib fills its map of the involved people's roles on first use, unguarded; copies made
// at once on several threads crashed in it. Filled here once, before any of them.
void FillTagLibTables() {
    static std::once_flag once;
    std::call_once(once, [] { TagLib::ID3v2::TextIdentificationFrame::involvedPeopleMap(); });
}

// "" when done, else why not.
std::string CopyTags(const char* source, const char* mp3_path) {
    // Read-only: a source opened for writing, even unwritten, is a change to whatever
    // watches the user's music (a close-after-write event).
    TagLib::FileStream stream(source, true);
    if (!stream.isOpen()) return {};
    const TagLib::FileRef from(&stream, false);
    if (from.isNull()) return {};  // a format TagLib does not read: nothing to keep
    const TagLib::PropertyMap properties = from.file()->properties();
    const std::vector<Picture> pictures = PicturesOf(from.file());
    // Returns before the MP3 is opened, so a source with nothing to copy leaves it untouched.
    if (properties.isEmpty() && pictures.empty()) return {};

    TagLib::MPEG::File to(mp3_path, false);
    if (!to.isValid()) return "the converted file cannot be tagged";
    // The true creates the tag if the MP3 has none, so the pointer can be used without a check.
    TagLib::ID3v2::Tag* tag = to.ID3v2Tag(true);
    tag->setProperties(properties);
    for (const Picture& p : pictures) {
        // Held by a unique_ptr until the tag takes it, so an exception in a setter does not leak
        // the frame.
        auto frame = std::make_unique<TagLib::ID3v2::AttachedPictureFrame>();
        frame->setMimeType(p.mime);
        frame->setDescription(p.description);
        frame->setType(static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(p.type));
        frame->setPicture(p.data);
        tag->addFrame(frame.release());  // the tag owns its frames
    }
    // StripOthers removes other kinds of tag from the MP3, leaving the ID3v2 one alone to describe
    // it.
    if (!to.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v3)) {
        return "the tags cannot be written to the converted file";
    }
    return {};
}

void CopyOut(std::string_view text, char* out, std::size_t bytes) {
    if (bytes == 0) return;
    // One byte is kept for the NUL: with room for 8, "the tags" becomes "the tag". The check for
    // zero above keeps bytes - 1 from wrapping round.
    const std::size_t n = std::min(text.size(), bytes - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace
}  // namespace velk::tags

VELK_MODULE_ENTRY int velk_tags_read_source(const velk_tags_source* source, velk_tags_sink* sink) {
    try {
        velk::tags::FillTagLibTables();
        velk::tags::SourceStream stream(*source);
        // Declared after the stream it reads from, so it is destroyed first. The false skips the
        // audio properties, which are not needed for tags.
        TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
        return velk::tags::TagsOf(file, *sink);
    } catch (...) {
        return 0;  // out of memory in the parser: no tags, as for a damaged file
    }
}

VELK_MODULE_ENTRY int velk_tags_read_file(const char* path, velk_tags_sink* sink) {
    try {
        velk::tags::FillTagLibTables();
        TagLib::FileStream stream(path, true);
        if (!stream.isOpen()) return 0;
        TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
        return velk::tags::TagsOf(file, *sink);
    } catch (...) {
        return 0;
    }
}

VELK_MODULE_ENTRY int velk_tags_copy(const char* source, const char* mp3_path, char* error,
                                     std::size_t error_bytes) {
    try {
        velk::tags::FillTagLibTables();
        const std::string why = velk::tags::CopyTags(source, mp3_path);
        // Runs on success too, where the empty text clears the caller's buffer.
        velk::tags::CopyOut(why, error, error_bytes);
        return why.empty() ? 1 : 0;
    } catch (...) {
        velk::tags::CopyOut("out of memory while the tags were copied", error, error_bytes);
        return 0;
    }
}
