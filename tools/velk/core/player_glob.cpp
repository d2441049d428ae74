#include "core/player_glob.h"

#include <cstdint>
#include <optional>

#include "core/cli_core.h"
#include "core/text.h"

namespace velk::cli {

namespace {

// One character of a name: its code point, or 0x110000 + byte for a byte that is not
// UTF-8 (so it equals only itself).
std::uint32_t NextChar(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (lead >= 0xF0) {
        length = 4;
    } else if (lead >= 0xE0) {
        length = 3;
    } else if (lead >= 0xC0) {
        length = 2;
    }
    const std::string_view piece = text.substr(i, length);
    if (lead < 0x80 || piece.size() != length || !IsValidUtf8(piece)) {
        ++i;
        return lead < 0x80 ? lead : 0x110000u + lead;
    }
    std::uint32_t code = lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
        code = (code << 6) | (static_cast<unsigned char>(piece[k]) & 0x3Fu);
    }
    i += length;
    return code;
}

// The set "[...]" that starts at pattern[at]; matched tells whether c is in it. Nothing
// when the bracket is not closed (then '[' stands for itself).
std::optional<std::size_t> MatchSet(std::string_view pattern, std::size_t at, std::uint32_t c,
                                    bool& matched) {
    std::size_t i = at + 1;
    const bool negate = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
    if (negate) ++i;
    bool in = false;
    bool first = true;
    while (i < pattern.size()) {
        if (pattern[i] == ']' && !first) {
            matched = in != negate;
            return i + 1;
        }
        first = false;
        if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
        const std::uint32_t low = NextChar(pattern, i);
        std::uint32_t high = low;
        if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
            ++i;
            if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
            high = NextChar(pattern, i);
        }
        if (low <= c && c <= high) in = true;
    }
    return std::nullopt;
}

bool MatchFrom(std::string_view pattern, std::size_t p, std::string_view name, std::size_t n) {
    while (p < pattern.size()) {
        if (pattern[p] == '*') {
            while (p < pattern.size() && pattern[p] == '*') ++p;
            if (p == pattern.size()) return true;
            for (std::size_t k = n; k < name.size();) {
                if (MatchFrom(pattern, p, name, k)) return true;
                NextChar(name, k);
            }
            return false;
        }
        if (n >= name.size()) return false;
        const std::uint32_t c = NextChar(name, n);
        if (pattern[p] == '?') {
            ++p;
            continue;
        }
        if (pattern[p] == '[') {
            bool matched = false;
            if (const auto after = MatchSet(pattern, p, c, matched)) {
                if (!matched) return false;
                p = *after;
                continue;
            }
        }
        if (pattern[p] == '\\' && p + 1 < pattern.size()) ++p;
        if (NextChar(pattern, p) != c) return false;
    }
    return n == name.size();
}

bool StepHasWildcard(std::string_view step) {
    for (std::size_t i = 0; i < step.size(); ++i) {
        if (step[i] == '\\') {
            ++i;
        } else if (step[i] == '*' || step[i] == '?' || step[i] == '[') {
            return true;
        }
    }
    return false;
}

// A step without wildcards, with its escapes taken off, as the name it stands for.
std::string Unescaped(std::string_view step) {
    std::string out;
    for (std::size_t i = 0; i < step.size(); ++i) {
        if (step[i] == '\\' && i + 1 < step.size()) ++i;
        out += step[i];
    }
    return out;
}

}  // namespace

bool HasWildcard(std::string_view path) {
    return path.find_first_of("*?[") != std::string_view::npos;
}

bool MatchName(std::string_view pattern, std::string_view name) {
    if (!name.empty() && name.front() == '.' && (pattern.empty() || pattern.front() != '.')) {
        return false;
    }
    return MatchFrom(pattern, 0, name, 0);
}

std::vector<PlayerPath> ExpandPath(Navigator& nav, std::string_view text) {
    const PlayerPath pattern = PlayerPath::Parse(text);
    // A path without wildcards keeps its bytes, backslashes and all, as before.
    if (!HasWildcard(text)) return {pattern};
    std::vector<PlayerPath> found{PlayerPath{}};
    const std::vector<std::string>& steps = pattern.names();
    for (std::size_t s = 0; s < steps.size(); ++s) {
        const bool last = s + 1 == steps.size();
        std::vector<PlayerPath> next;
        const bool wild = StepHasWildcard(steps[s]);
        const std::string literal = wild ? std::string() : Unescaped(steps[s]);
        for (const PlayerPath& base : found) {
            try {
                nav.GoTo(base);
            } catch (const Lost&) {
                throw;
            } catch (const Failure&) {
                continue;  // a step above is absent or a file: nothing matches below it
            }
            for (const Entry& e : ListCurrent()) {
                if (e.is_link() || (!last && !e.is_directory())) continue;
                if (!wild && e.name == literal) {
                    // The one the library's operations would act on.
                    next.push_back(base.child(e.name));
                    break;
                }
                if (wild && MatchName(steps[s], e.name)) next.push_back(base.child(e.name));
            }
        }
        found = std::move(next);
    }
    nav.GoRoot();
    if (found.empty()) {
        // As a shell leaves a pattern that matches nothing as it is: a name may hold '['.
        try {
            if (LocateIfPresent(nav, pattern)) return {pattern};
        } catch (const Lost&) {
            throw;
        } catch (const Failure&) {
        }
        throw Failure("no match for '" + EscapeName(text) + "'");
    }
    return found;
}

std::size_t CountMatches(Navigator& nav, const std::vector<std::string>& texts) {
    std::size_t count = 0;
    for (const std::string& text : texts) {
        try {
            count += ExpandPath(nav, text).size();
        } catch (const Lost&) {
            throw;
        } catch (const Failure&) {
            // Said when its turn comes.
        }
    }
    return count;
}

}  // namespace velk::cli
