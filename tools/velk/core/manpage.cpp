/*
 * Builds the manual as roff text from the command-line parser, one page for the program and one
 * for each visible command but help. ManPages drives it: ProgramPage and CommandPage put a page
 * together section by section from the same small builders (Header, Synopsis, OptionItems,
 * Footer), and the wording comes from the functions of core/help.h. Plain text must pass through
 * Escape, alone or inside Text, exactly once on its way to the page, while the strings that hold
 * macros are appended as they are. Nothing is kept between calls, and the caller gets file names
 * with their text.
 */
#include "core/manpage.h"

#include <velk/velk.h>

#include <array>
#include <cctype>

#include "core/help.h"

namespace velk::cli {

namespace {

// What velk(1) says beyond the commands: the habits every command shares.
struct Topic {
    const char* title;
    const char* text;  // paragraphs, separated by "\n"
};

// ProgramPage prints these in this order, a section each. The texts are plain, since Text escapes
// them, but a title goes into its quoted heading as it stands, so it must hold no backslash or
// double quote. The count in the type has to match the entries: with fewer, the rest would be null
// pointers turned into strings.
constexpr std::array<Topic, 8> kTopics{{
    {"PLAYER PATHS",
     "Player paths are '/'-separated from the root and case-sensitive: /Music/Live/01.mp3 (a "
     "path without a leading '/' is taken from the root too). Entries are listed in the "
     "player's own order, its playing order, not sorted."},
    {"NAMES",
     "A name holds at most 117 bytes. A longer host file name is stored the way the player's "
     "library cuts it, its first 113 bytes and .MP3, and velk says what it was stored as. "
     "A file or folder that would land on a name another one of the same put took is "
     "refused. Only . and .. are the player's link entries; every other name is copied, "
     "those beginning with '.' too. Names with control bytes are shown escaped (\\x01). get "
     "makes every other name into a host file; put warns when a name holds a byte the "
     "player's Windows application cannot show (<>:\"/\\|?* or a control byte). A name "
     "whose first byte is 0xE5 (every UTF-8 character from U+5000 to U+5FFF) is stored with "
     "0x05 in its place, as 0xE5 marks a free slot, and shown as it is; so a name beginning "
     "with the byte 0x05 cannot be stored. put copies a link to a file as its target and "
     "skips links to folders inside the folders it copies (put -L follows them, each folder "
     "once)."},
    {"RECORDINGS",
     "A file whose name holds .pcm anywhere is stored packed, 504 bytes to each 512-byte "
     "page, and comes back from get padded with zeros to whole 504-byte pieces, whatever "
     "the name ends in."},
    {"LIMITS",
     "One file holds at most 19 runs of 256 blocks (76 MiB on players with 16 KiB blocks, "
     "38 MiB with 8 KiB blocks). A subdirectory holds one block of entries, 126 beside . and "
     ".. on 16 KiB blocks (62 on 8 KiB); the root, and the player as a whole, hold as many "
     "entries as velk info shows. A tree goes at most 128 directories below the root: put "
     "and mkdir make no deeper one, and rm -r refuses a deeper one whole."},
    {"QUESTIONS",
     "A file of the same name is replaced only after a Yes: -y answers Yes, -n answers No, "
     "otherwise velk asks on the terminal, and without one the answer is No. The question "
     "names both files with their sizes and dates; a answers Yes and N No for every file "
     "after, q stops the command, keeping what was done (exit 130). A file never "
     "replaces a directory, and a replacement that could not fit is refused before the old "
     "file is touched."},
    {"PROGRESS AND CANCELLING",
     "The progress of each file goes to standard error when it is a terminal; -q silences it "
     "and the notes. Ctrl-C (or SIGTERM) during a transfer cancels it cleanly: the partial "
     "file is released on the player, or removed on the host, and velk ends with "
     "\"cancelled\"."},
    {"INTERRUPTED COMMANDS",
     "A player unplugged, or a battery that dies, in the middle of put, sync, rm, mkdir, mv or "
     "format loses nothing: while such a command runs, velk keeps on the host a copy of every "
     "block before the command erases it. The next velk command on that player rolls the "
     "interrupted one back first, and says so. velk mount commits its changes together "
     "(idle 2 s with no file open for writing, -o commit=SECONDS; fsync; unmount; SIGTERM, "
     "SIGINT, SIGHUP): a cut or a killed mount loses only what changed since its last "
     "commit."},
    {"OUTPUT",
     "Data goes to standard output; diagnostics go to standard error as \"velk: error: ...\", "
     "one line naming what failed and why. --json on ls, info, df, du, fsck and sim stats "
     "prints JSON for scripts."},
}};

// Already roff, unlike the topics: it is appended without Text, so each hyphen or backslash meant
// to be seen has to be written escaped here, and each entry must end its own line before the next
// macro.
constexpr const char* kEnvironment =
    ".TP\n.B VELK_IMAGE\nThe simulated player image to work on when \\-\\-image is not given "
    "(else player.img in the current folder).\n"
    ".TP\n.B TMPDIR\nWhere velk mount stages the files being written (/tmp when unset).\n"
    ".TP\n.B XDG_STATE_HOME\nWhere the journal of a USB player is kept, under velk/ "
    "(else ~/.local/state/velk).\n";

// Roff as well, under the same rule as kEnvironment.
constexpr const char* kFiles =
    ".TP\n.I IMAGE.journal\nThe journal of a command on the image IMAGE, beside it, while "
    "the command runs or until it is rolled back.\n"
    ".TP\n.I ~/.local/state/velk/usb\\-VID\\-PID.journal\nThe journal of a command on a USB "
    "player.\n"
    ".TP\n.I /usr/lib/udev/rules.d/70\\-velk.rules\nThe udev rule that gives the player to "
    "the logged-in user (velk usb udev\\-rule prints one for other ids).\n";

// Text as roff shows it: no escape or control character of its own.
std::string Escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // One pass over the input, so the backslashes added here are not escaped in turn. \e
        // prints a backslash, and \- prints a minus that can be copied into a shell, where a bare
        // hyphen may come out as a typographic one: "put -L" becomes "put \-L".
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    return out;
}

// Paragraphs of filled text, one a line, with a blank line between; a line beginning with '.' or
// '\'' would be taken for a request.
std::string Text(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        // The last line has no newline after it: find gives npos, which min turns into the end of
        // the text.
        const std::size_t stop = std::min(text.find('\n', at), text.size());
        const std::string line = Escape(text.substr(at, stop - at));
        // Empty lines are dropped, so two newlines in a row still make one gap, and an empty text
        // gives an empty string with no stray macro.
        if (!line.empty()) {
            if (!out.empty()) out += ".sp\n";
            // \& prints nothing but takes the first column, so ".mp3 files" goes out as "\&.mp3
            // files" and is shown, not run as a request. Each paragraph ends in a newline, which
            // lets callers append a macro directly after it.
            out += (line[0] == '.' || line[0] == '\'' ? "\\&" : "") + line + "\n";
        }
        at = stop + 1;
    }
    return out;
}

// Parser descriptions may come without a full stop. An empty one stays empty, so no lone '.' is
// printed.
std::string Sentence(std::string text) {
    if (!text.empty() && text.back() != '.') text += '.';
    return text;
}

// "velk put" becomes "velk-put", the name used for the page's file, its title and the references
// to it, which therefore agree.
std::string PageName(const CLI::App& command) {
    std::string name = CommandPath(command);
    for (char& c : name) {
        if (c == ' ') c = '-';
    }
    return name;
}

std::string Upper(std::string text) {
    // toupper is undefined for negative values other than EOF, and a char of a UTF-8 sequence can
    // be negative, hence the cast through unsigned char.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// "Copy host files" -> "copy host files", but "USB players" stays.
std::string LowerFirst(std::string text) {
    // The second letter tells a word from an abbreviation, so a text of one letter is left alone.
    if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
        !std::isupper(static_cast<unsigned char>(text[1]))) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

std::string Header(const std::string& name, const std::string& summary) {
    // The date field of .TH is left empty, so a page does not change with the day it is built. .nh
    // turns hyphenation off, which would otherwise split words at line ends. The NAME line keeps
    // the form "name \- summary", which whatis and apropos read.
    return ".TH " + Escape(Upper(name)) + " 1 \"\" \"velk " + velk_version() +
           "\" \"velk manual\"\n.nh\n.SH NAME\n" + Escape(name) + " \\- " +
           Escape(LowerFirst(summary)) + "\n";
}

std::string Synopsis(const CLI::App& command) {
    const std::string path = CommandPath(command);
    // The path is set in bold, and the usage line without it follows as ordinary text. This needs
    // a usage line that begins with the path and a space: "velk put" has 8 characters, so the rest
    // starts at index 9. substr throws when that index is past the end.
    return ".B " + Escape(path) + "\n" + Text(UsageLine(command).substr(path.size() + 1));
}

std::string OptionItems(const std::vector<const CLI::Option*>& options) {
    std::string out;
    for (const CLI::Option* o : options) {
        const OptionText text = DescribeOption(*o);
        // .TP takes the one line after it as the tag and indents what follows, so names and value
        // must share a line that ends before the description.
        out += ".TP\n";
        if (o->get_positional()) {
            out += "\\fI" + Escape(text.names) + "\\fR\n";
        } else {
            out += "\\fB" + Escape(text.names) + "\\fR";
            if (!text.value.empty()) out += " \\fI" + Escape(text.value) + "\\fR";
            out += "\n";
        }
        out += Text(Sentence(text.description));
    }
    return out;
}

// Arguments and options of one command, under headings of the given macro.
std::string CommandBody(const CLI::App& command, const std::string& heading) {
    // The heading is .SH on a command's own page and .SS inside the section of a subcommand. A
    // group with nothing in it gets no heading.
    std::string out;
    if (const auto positionals = Positionals(command); !positionals.empty()) {
        out += heading + " ARGUMENTS\n" + OptionItems(positionals);
    }
    if (const auto options = CommandOptions(command); !options.empty()) {
        out += heading + " OPTIONS\n" + OptionItems(options);
    }
    return out;
}

// A footer's paragraphs (a line ending in '.' ends one): the exit codes under EXIT
// STATUS, the rest under NOTES.
std::string Footer(const CLI::App& command) {
    std::string notes;
    std::string status;
    std::string paragraph;
    const std::string& footer = command.get_footer();
    std::size_t at = 0;
    while (at < footer.size()) {
        const std::size_t stop = std::min(footer.find('\n', at), footer.size());
        const std::string line = footer.substr(at, stop - at);
        // Lines wrapped in the footer are joined again with a space, because Text would make a
        // paragraph of each.
        paragraph += (paragraph.empty() ? "" : " ") + line;
        // A last line that runs to the end of the footer closes its paragraph even without a full
        // stop. For example "Exit codes: 0 done,", "1 failed.", "See also x" gives the first two
        // lines, joined, to the status and the third to the notes.
        if (stop == footer.size() || (!line.empty() && line.back() == '.')) {
            (paragraph.rfind("Exit codes", 0) == 0 ? status : notes) += paragraph + "\n";
            paragraph.clear();
        }
        at = stop + 1;
    }
    std::string out;
    if (!notes.empty()) out += ".SH NOTES\n" + Text(notes);
    if (!status.empty()) out += ".SH \"EXIT STATUS\"\n" + Text(status);
    return out;
}

ManPage CommandPage(const CLI::App& command) {
    const std::string name = PageName(command);
    std::string text = Header(name, Summary(command));
    text += ".SH SYNOPSIS\n" + Synopsis(command);
    text += ".SH DESCRIPTION\n" + Text(Sentence(command.get_description()));
    text += CommandBody(command, ".SH");
    // Subcommands have no file of their own; each becomes a section here, one level deep. .PP
    // parts the description from the synopsis, as both are filled text and would run together.
    for (const CLI::App* sub : VisibleCommands(command)) {
        text += ".SH \"" + Escape(Upper(CommandPath(*sub))) + "\"\n" + Synopsis(*sub) + ".PP\n" +
                Text(Sentence(sub->get_description())) + CommandBody(*sub, ".SS");
    }
    if (const auto global = GlobalOptions(command); !global.empty()) {
        text +=
            ".SH \"GLOBAL OPTIONS\"\nThese go before or after the command.\n" + OptionItems(global);
    }
    text += Footer(command);
    text += ".SH \"SEE ALSO\"\n.BR velk (1)\n";
    return ManPage{name + ".1", text};
}

ManPage ProgramPage(const CLI::App& root) {
    std::string text = Header("velk", Summary(root));
    text += ".SH SYNOPSIS\n" + Synopsis(root);
    text += ".SH DESCRIPTION\n" + Text(Sentence(root.get_description()));
    text += ".SH COMMANDS\n";
    for (const CLI::App* c : VisibleCommands(root)) {
        text += ".TP\n\\fB" + Escape(CommandPath(*c)) + "\\fR\n" + Text(Sentence(Summary(*c)));
        // help is listed among the commands, but ManPages writes no page for it, so a reference
        // would lead nowhere. The SEE ALSO list leaves it out for the same reason.
        if (c->get_name() != "help") text += "See \\fB" + Escape(PageName(*c)) + "\\fR(1).\n";
    }
    text += ".SH OPTIONS\n" + OptionItems(CommandOptions(root));
    for (const Topic& topic : kTopics) {
        text += ".SH \"" + std::string(topic.title) + "\"\n" + Text(topic.text);
    }
    text += ".SH ENVIRONMENT\n" + std::string(kEnvironment);
    text += ".SH FILES\n" + std::string(kFiles);
    text += Footer(root);
    text += ".SH \"SEE ALSO\"\n";
    std::string see_also;
    for (const CLI::App* c : VisibleCommands(root)) {
        if (c->get_name() == "help") continue;
        // The comma is joined to the entry before, giving ".BR velk\-put (1)," and then a new
        // line, because each .BR macro has to begin its own line.
        if (!see_also.empty()) see_also += ",\n";
        see_also += ".BR " + Escape(PageName(*c)) + " (1)";
    }
    text += see_also + "\n";
    return ManPage{"velk.1", text};
}

}  // namespace

std::vector<ManPage> ManPages(const CLI::App& root) {
    std::vector<ManPage> pages{ProgramPage(root)};
    for (const CLI::App* c : VisibleCommands(root)) {
        if (c->get_name() != "help") pages.push_back(CommandPage(*c));
    }
    return pages;
}

}  // namespace velk::cli
