#include "transcode/tag_copy.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/xiphcomment.h>

#include <memory>
#include <vector>

namespace velk::cli {
namespace {

struct Picture {
    TagLib::String mime;
    TagLib::String description;
    int type = 3;  // front cover
    TagLib::ByteVector data;
};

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
        if (out.empty()) AddXiphPictures(flac->xiphComment(false), out);
    } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
        if (mp4->tag() != nullptr && mp4->tag()->contains("covr")) {
            for (const TagLib::MP4::CoverArt& art : mp4->tag()->item("covr").toCoverArtList()) {
                const bool png = art.format() == TagLib::MP4::CoverArt::PNG;
                out.push_back({png ? "image/png" : "image/jpeg", "", 3, art.data()});
            }
        }
    } else {
        AddXiphPictures(dynamic_cast<TagLib::Ogg::XiphComment*>(file->tag()), out);
    }
    return out;
}

}  // namespace

bool CopyTags(const std::string& source, const std::string& mp3_path, std::string& error) {
    // Read-only: a source opened for writing, even unwritten, is a change to whatever
    // watches the user's music (a close-after-write event).
    TagLib::FileStream stream(source.c_str(), true);
    if (!stream.isOpen()) return true;
    const TagLib::FileRef from(&stream, false);
    if (from.isNull()) return true;  // a format TagLib does not read: nothing to keep
    const TagLib::PropertyMap properties = from.file()->properties();
    const std::vector<Picture> pictures = PicturesOf(from.file());
    if (properties.isEmpty() && pictures.empty()) return true;

    TagLib::MPEG::File to(mp3_path.c_str(), false);
    if (!to.isValid()) {
        error = "the converted file cannot be tagged";
        return false;
    }
    TagLib::ID3v2::Tag* tag = to.ID3v2Tag(true);
    tag->setProperties(properties);
    for (const Picture& p : pictures) {
        auto frame = std::make_unique<TagLib::ID3v2::AttachedPictureFrame>();
        frame->setMimeType(p.mime);
        frame->setDescription(p.description);
        frame->setType(static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(p.type));
        frame->setPicture(p.data);
        tag->addFrame(frame.release());  // the tag owns its frames
    }
    if (!to.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v3)) {
        error = "the tags cannot be written to the converted file";
        return false;
    }
    return true;
}

}  // namespace velk::cli
