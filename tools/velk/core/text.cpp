/*
 * Turns raw values into output text, in two largely separate halves. The first formats sizes,
 * times, kinds and names for people, with Utf8Length deciding which sequences may pass unescaped.
 * The second writes JSON: the Json methods only append items to a flat list, and Text() replays
 * that list into a document, dumps it and brings its escapes to one form. Pairing Begin and End
 * calls is up to the caller, since nothing checks them as they are made.
 */
#include "core/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "wire/name_kind.h"

namespace velk::cli {

std::string HumanSize(std::uint64_t bytes) {
    constexpr std::array<const char*, 4> kUnits{"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // Stops at the last unit, so very large sizes stay in TiB. 1536 is divided once, before the
    // loop, and gives "1.5 KiB".
    while (value >= 1024.0 && unit + 1 < kUnits.size()) {
        value /= 1024.0;
        ++unit;
    }
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.1f %s", value, kUnits[unit]);
    return text.data();
}

namespace {

// Length of the UTF-8 sequence that starts at text[i], 0 when it is not one.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
    // The caller must pass i below text.size(); an empty view has no byte to read here.
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    // The smallest code point that needs this many bytes. C0 80 decodes to 0, below 0x80, so it is
    // refused as overlong.
    std::uint32_t min = 0;
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    // Checked before the following bytes are read, so a sequence cut off at the end does not read
    // past the view.
    if (i + length > text.size()) return 0;
    // Keeps the payload bits of the lead byte: 5, 4 or 3 for lengths 2, 3 and 4. E2 82 AC starts
    // as 0x02, becomes 0x82, then 0x20AC.
    std::uint32_t code = lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3Fu);
    }
    // Overlong forms, surrogates and values past Unicode are not text.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

void AppendHexEscape(std::string& out, unsigned char byte) {
    // Four characters, such as \x1B, and the terminating null.
    std::array<char, 5> text{};
    std::snprintf(text.data(), text.size(), "\\x%02X", byte);
    out += text.data();
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = Utf8Length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string EscapeName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto byte = static_cast<unsigned char>(name[i]);
        // Doubled, so a backslash in the name cannot be taken for the start of an escape.
        if (byte == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        // Must come before Utf8Length, which accepts these bytes as ordinary one-byte sequences.
        if (byte < 0x20 || byte == 0x7F) {
            AppendHexEscape(out, byte);
            ++i;
            continue;
        }
        const std::size_t length = Utf8Length(name, i);
        // Only one byte is consumed, so decoding picks up again at the next one: a lone E2 82
        // gives \xE2\x82, and valid text after it is kept.
        if (length == 0) {
            AppendHexEscape(out, byte);
            ++i;
            continue;
        }
        out.append(name.substr(i, length));
        i += length;
    }
    return out;
}

std::string LocalDateTime(std::int32_t seconds) {
    // Tested first because localtime_r would take -1 as a real time, one second before 1970.
    if (seconds == -1) return "----------------";
    const std::time_t t = seconds;
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return "----------------";
    std::array<char, 32> text{};
    std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M", &local);
    return text.data();
}

std::string_view KindOf(std::string_view name, bool is_directory) {
    if (is_directory) return "d";
    switch (NameKindOf(name)) {
        case NameKind::Pcm:
            return "pcm";
        case NameKind::Mp3:
            return "mp3";
        case NameKind::Other:
            return "file";
    }
    // Reached only if the enum holds a value outside its named ones.
    return "file";
}

namespace {

using Document = nlohmann::ordered_json;

std::string Dump(const Document& document) {
    // No indent gives one line. The replace handler matters: the library's default throws on bytes
    // that are not UTF-8.
    return document.dump(-1, ' ', false, Document::error_handler_t::replace);
}

// The library's escapes as the writer before it wrote them, one form for every control
// byte (\u001B, not \u001b or \n) and DEL escaped too, so no output changes: outside
// strings a dump holds no backslash and no DEL, and inside one a backslash always begins
// an escape.
std::string CanonicalEscapes(const std::string& dumped) {
    constexpr std::string_view kShort = "bfnrt";
    constexpr std::array<unsigned char, 5> kShortCodes{0x08, 0x0C, 0x0A, 0x0D, 0x09};
    std::string out;
    out.reserve(dumped.size());
    for (std::size_t i = 0; i < dumped.size(); ++i) {
        const char c = dumped[i];
        if (c == 0x7F) {
            out += "\\u007F";
        } else if (c != '\\' || i + 1 == dumped.size()) {
            out += c;
        } else if (const char next = dumped[++i]; next == 'u' && i + 4 < dumped.size()) {
            out += "\\u";
            for (int k = 0; k < 4; ++k) {
                out += static_cast<char>(std::toupper(static_cast<unsigned char>(dumped[++i])));
            }
        } else if (const std::size_t at = kShort.find(next); at != std::string_view::npos) {
            std::array<char, 8> hex{};
            std::snprintf(hex.data(), hex.size(), "\\u%04X", kShortCodes[at]);
            out += hex.data();
        } else {
            // Both characters are consumed together. A dumped \\n is an escaped backslash and a
            // plain n, and must not be read as a newline escape.
            out += '\\';
            out += next;
        }
    }
    return out;
}

}  // namespace

// What was written, kept as it came; the document is built and dumped by Text(), so no
// library object outlives it (its destructor may allocate).
struct Json::Tree {
    // End closes an object or an array alike; which one is known only from what is open during the
    // replay.
    enum class Kind { Object, Array, End, String, Signed, Unsigned, Bool, Float, Null };
    struct Item {
        Kind kind;
        std::string key;
        std::string text;
        std::int64_t signed_value = 0;
        std::uint64_t unsigned_value = 0;
        double float_value = 0;
        bool bool_value = false;
    };
    std::vector<Item> items;

    Item& Add(Kind kind, std::string_view key) {
        // The returned reference lasts until the next Add, which may move the items; callers set
        // their one value at once.
        items.push_back(Item{kind, std::string(key), {}});
        return items.back();
    }
};

namespace {

// Finds where the next value goes: the root when nothing is open, a new last element in an array,
// or the key's place in an object. A repeated key yields the same place, so the later value
// replaces the earlier.
Document& Slot(Document& root, std::vector<Document*>& open, const std::string& key) {
    if (open.empty()) return root;
    Document& top = *open.back();
    if (top.is_array()) {
        top.push_back(nullptr);
        return top.back();
    }
    return top[key];
}

}  // namespace

Json::Json() : tree_(std::make_unique<Tree>()) {}

// Defined here because unique_ptr needs the complete Tree to destroy it, and the header only
// declares it.
Json::~Json() = default;

std::string JsonQuote(std::string_view text) {
    return CanonicalEscapes(Dump(Document(std::string(text))));
}

Json& Json::BeginObject(std::string_view key) {
    tree_->Add(Tree::Kind::Object, key);
    return *this;
}

Json& Json::EndObject() {
    tree_->Add(Tree::Kind::End, {});
    return *this;
}

Json& Json::BeginArray(std::string_view key) {
    tree_->Add(Tree::Kind::Array, key);
    return *this;
}

Json& Json::EndArray() {
    tree_->Add(Tree::Kind::End, {});
    return *this;
}

Json& Json::String(std::string_view key, std::string_view value) {
    tree_->Add(Tree::Kind::String, key).text = value;
    return *this;
}

Json& Json::Number(std::string_view key, std::int64_t value) {
    tree_->Add(Tree::Kind::Signed, key).signed_value = value;
    return *this;
}

Json& Json::Unsigned(std::string_view key, std::uint64_t value) {
    tree_->Add(Tree::Kind::Unsigned, key).unsigned_value = value;
    return *this;
}

Json& Json::Bool(std::string_view key, bool value) {
    tree_->Add(Tree::Kind::Bool, key).bool_value = value;
    return *this;
}

Json& Json::Fixed(std::string_view key, double value, int decimals) {
    if (!std::isfinite(value)) return Null(key);
    // With 2 decimals, 1.2345 becomes 123.45, then 123, then 1.23. A decimals value outside 0 to
    // 15 is clamped.
    const double scale = std::pow(10.0, std::clamp(decimals, 0, 15));
    const double rounded = std::round(value * scale) / scale;
    // Scaling a huge value can overflow to infinity, which JSON cannot hold, so the unrounded
    // value is stored instead.
    tree_->Add(Tree::Kind::Float, key).float_value = std::isfinite(rounded) ? rounded : value;
    return *this;
}

Json& Json::Null(std::string_view key) {
    tree_->Add(Tree::Kind::Null, key);
    return *this;
}

const std::string& Json::Text() const {
    // Rebuilt on each call into a shared buffer, so a returned reference shows the newest text.
    // With nothing written the result is an empty string, not null.
    text_.clear();
    if (tree_->items.empty()) return text_;
    Document root;
    std::vector<Document*> open;
    for (const Tree::Item& item : tree_->items) {
        if (item.kind == Tree::Kind::End) {
            // An End with nothing open is ignored; a container left open is still closed in the
            // dump, since the tree is complete without it.
            if (!open.empty()) open.pop_back();
            continue;
        }
        Document& slot = Slot(root, open, item.key);
        switch (item.kind) {
            case Tree::Kind::Object:
                slot = Document::object();
                // The pointer stays valid because only the innermost open container grows, and its
                // own children have been popped by then.
                open.push_back(&slot);
                break;
            case Tree::Kind::Array:
                slot = Document::array();
                open.push_back(&slot);
                break;
            case Tree::Kind::String:
                slot = item.text;
                break;
            case Tree::Kind::Signed:
                slot = item.signed_value;
                break;
            case Tree::Kind::Unsigned:
                slot = item.unsigned_value;
                break;
            case Tree::Kind::Bool:
                slot = item.bool_value;
                break;
            case Tree::Kind::Float:
                slot = item.float_value;
                break;
            // End was handled before the switch and is listed only to cover the enum.
            case Tree::Kind::Null:
            case Tree::Kind::End:
                slot = nullptr;
                break;
        }
    }
    text_ = CanonicalEscapes(Dump(root));
    return text_;
}

Json& Json::Name(std::string_view key, std::string_view name) {
    String(key, name);
    // The dumped string loses the bad bytes to U+FFFD, so a second member, key plus "_hex",
    // carries all the name's bytes, two digits each.
    if (!IsValidUtf8(name)) {
        std::string hex;
        for (const char c : name) {
            std::array<char, 3> pair{};
            std::snprintf(pair.data(), pair.size(), "%02x", static_cast<unsigned char>(c));
            hex += pair.data();
        }
        String(std::string(key) + "_hex", hex);
    }
    return *this;
}

std::string HostError(const std::string& path) {
    // Call this before anything else that may set errno.
    return EscapeName(path) + ": " + std::strerror(errno);
}

}  // namespace velk::cli
