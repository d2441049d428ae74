/*
 * Turns a CLI11 command tree into help pages, usage lines, option descriptions and parse-error
 * messages. The formatter set on the root hands each help request to HelpText, which collects rows
 * for commands, arguments, own options and inherited options, picks one column for all of them and
 * lays them out through Section, Table and Wrap. Option wording comes from DescribeOption, and the
 * filters in VisibleCommands and CommandOptions decide what a user gets to see. For a failed
 * parse, DescribeParseError finds the deepest command reached and may suggest a near name by edit
 * distance. No state is kept here: the parser is read afresh on each call.
 */
#include "core/help.h"

#include <velk/velk.h>

#include <algorithm>
#include <array>
#include <memory>

namespace velk::cli {

namespace {

constexpr std::size_t kWidth = 80;
// A left cell that needs more than this, its two-space gap included, does not widen the shared
// column; Table puts its description on the next line instead.
constexpr std::size_t kMaxLeftColumn = 30;

// Text broken into lines of at most width columns, each after indent spaces (the
// first after first_indent); a '\n' in the text breaks the line there.
std::string Wrap(std::string_view text, std::size_t first_indent, std::size_t indent,
                 std::size_t width = kWidth) {
    // Sizes are counted in bytes, so text beyond ASCII fills a line sooner than it looks.
    std::string out;
    std::string line(first_indent, ' ');
    bool line_has_words = false;
    auto end_line = [&] {
        out += line;
        out += '\n';
        line.assign(indent, ' ');
        line_has_words = false;
    };
    std::size_t at = 0;
    // Running up to and including size() is harmless: there the search finds nothing, stop becomes
    // size() and the word is empty. Repeated spaces give empty words too, so they collapse into
    // one.
    while (at <= text.size()) {
        const std::size_t stop = std::min(text.find_first_of(" \n", at), text.size());
        const std::string_view word = text.substr(at, stop - at);
        if (!word.empty()) {
            // At width 80, a line of 75 columns still takes a 4-letter word (75 + 1 + 4 = 80) but
            // not one of 5. A line without words is never broken here, so a word longer than the
            // width stands uncut on its own line.
            if (line_has_words && line.size() + 1 + word.size() > width) end_line();
            if (line_has_words) line += ' ';
            line += word;
            line_has_words = true;
        }
        // This ends the line even when it has no words, so "\n\n" in a text leaves a line of
        // nothing but the indent between two paragraphs.
        if (stop < text.size() && text[stop] == '\n') end_line();
        at = stop + 1;
    }
    if (line_has_words) end_line();
    return out;
}

// CLI11 names the value of an option by its C++ type; these say nothing to a user.
bool IsTypeName(const std::string& name) {
    // The comparison is exact and in capitals; a placeholder set by hand, such as FILE, is not in
    // the list and so is kept.
    static constexpr std::array<std::string_view, 6> kTypeNames = {"TEXT",  "INT",    "UINT",
                                                                   "FLOAT", "NUMBER", "BOOLEAN"};
    return std::find(kTypeNames.begin(), kTypeNames.end(), name) != kTypeNames.end();
}

// "-q, --quiet"; a positional's name.
std::string Names(const CLI::Option& option) {
    // Short names come before long ones, whatever order they were declared in.
    if (option.get_positional()) return option.get_name();
    std::string names;
    for (const std::string& s : option.get_snames()) names += (names.empty() ? "-" : ", -") + s;
    for (const std::string& l : option.get_lnames()) names += (names.empty() ? "--" : ", --") + l;
    return names;
}

// The set is sorted by pointer, so the names need not come out in the order the options were
// added.
std::string JoinNames(const std::set<CLI::Option*>& options) {
    std::string text;
    for (const CLI::Option* o : options) {
        if (!text.empty()) text += ", ";
        text += Names(*o);
    }
    return text;
}

// A required argument that takes several values reads "PATH...", an optional one "[PATH...]". Dots
// already in the name are not doubled.
std::string PositionalUsage(const CLI::Option& positional) {
    std::string name = positional.get_name();
    if (positional.get_items_expected_max() > 1 && name.find("...") == std::string::npos) {
        name += "...";
    }
    return positional.get_required() ? name : "[" + name + "]";
}

// One line of a help table. The left cell carries its own two-space indent; an empty right cell
// means the left one is printed alone.
struct Row {
    std::string left;
    std::string right;
};

std::string Table(const std::vector<Row>& rows, std::size_t column) {
    std::string out;
    for (const Row& row : rows) {
        if (row.right.empty()) {
            out += row.left + "\n";
        } else if (row.left.size() + 2 > column) {
            // Fewer than two spaces would be left before the column, so the description starts on
            // a line of its own beneath.
            out += row.left + "\n" + Wrap(row.right, column, column);
        } else {
            // Wrap opens with column spaces, and the left cell overwrites the first of them: with
            // column 12, "  ls" replaces 4 and leaves 8 as the gap. The branch above guarantees
            // that the cell never reaches into the description.
            std::string lines = Wrap(row.right, column, column);
            out += lines.replace(0, row.left.size(), row.left);
        }
    }
    return out;
}

Row OptionRow(const CLI::Option& option) {
    const OptionText text = DescribeOption(option);
    std::string left = "  " + text.names;
    if (!text.value.empty()) left += " " + text.value;
    return Row{left, text.description};
}

// With no rows the title goes too, so callers can add every section without checking.
std::string Section(const std::string& title, const std::vector<Row>& rows, std::size_t column) {
    if (rows.empty()) return "";
    return "\n" + title + ":\n" + Table(rows, column);
}

// Optimal string alignment distance: edits, with two swapped letters as one.
std::size_t Distance(std::string_view a, std::string_view b) {
    // d[i][j] is the distance between the first i letters of a and the first j of b; row and
    // column 0 stand for the empty string.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Without this step "sl" against "ls" would cost 2 substitutions; the swap takes
            // d[0][0] + 1 = 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The command the parse got down to: the deepest one chosen on the command line.
const CLI::App& DeepestChosen(const CLI::App& root) {
    const CLI::App* app = &root;
    for (bool deeper = true; deeper;) {
        deeper = false;
        // An empty filter lets all subcommands through, hidden ones included, so a parse that
        // ended inside a hidden command is followed as well.
        for (const CLI::App* sub : app->get_subcommands({})) {
            if (sub->parsed()) {
                app = sub;
                deeper = true;
                break;
            }
        }
    }
    return *app;
}

std::string CommandNames(const CLI::App& parent) {
    std::string names;
    for (const CLI::App* c : VisibleCommands(parent)) {
        if (!names.empty()) names += ", ";
        names += c->get_name();
    }
    return names;
}

// Adapts CLI11's formatter interface to HelpText. The name and mode arguments are ignored, so each
// mode prints the same page.
class HelpFormatter : public CLI::FormatterBase {
  public:
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
        return HelpText(*app);
    }
};

}  // namespace

void InstallHelp(CLI::App& root) {
    root.formatter(std::make_shared<HelpFormatter>());
    root.set_help_flag("-h,--help", "Show this help and exit");
    root.set_version_flag("--version", std::string("velk ") + velk_version(),
                          "Show the version and exit");
}

// Built from the command upwards, each parent going in front: "create", "sim create", "velk sim
// create". UnknownCommandText counts on the root's name being the first word.
std::string CommandPath(const CLI::App& command) {
    std::string path = command.get_name();
    for (const CLI::App* up = command.get_parent(); up != nullptr; up = up->get_parent()) {
        path.insert(0, up->get_name() + ' ');
    }
    return path;
}

std::string Summary(const CLI::App& command) {
    const std::string& text = command.get_description();
    // Without a ". " the find gives npos and the whole text is taken, less its final dot. An
    // abbreviation followed by a space ends the summary early, so keep those out of first
    // sentences.
    std::string summary = text.substr(0, text.find(". "));
    if (!summary.empty() && summary.back() == '.') summary.pop_back();
    return summary;
}

std::vector<const CLI::App*> VisibleCommands(const CLI::App& parent) {
    return parent.get_subcommands([](const CLI::App* sub) {
        // CLI11 keeps option groups as subcommands without a name, hence the first test; an empty
        // group is how a command is marked hidden.
        return !sub->get_name().empty() && !sub->get_group().empty() && !sub->get_disabled();
    });
}

const CLI::App* SubcommandNamed(const CLI::App& parent, std::string_view name) {
    for (const CLI::App* sub : parent.get_subcommands({})) {
        if (sub->get_name() == name) return sub;
    }
    return nullptr;
}

std::string NearestCommand(const CLI::App& parent, std::string_view typed) {
    std::string best;
    std::size_t best_distance = 3;  // more edits than two is another word
    for (const CLI::App* c : VisibleCommands(parent)) {
        const std::string& name = c->get_name();
        std::size_t d = Distance(typed, name);
        // The start of a name counts as one edit however much is missing, so "comp" finds
        // "completion" although the plain distance is 6. A single letter is too little for this,
        // and an exact match keeps its 0.
        if (typed.size() >= 2 && name.rfind(typed, 0) == 0) d = std::min<std::size_t>(d, 1);
        // The second test stops a short word from being replaced outright: for one or two letters
        // only one edit is allowed, for three or more two. As the first test is strict, the
        // command added first wins a tie.
        if (d < best_distance && d < std::max<std::size_t>(typed.size(), 2)) {
            best = name;
            best_distance = d;
        }
    }
    return best;
}

std::string UnknownCommandText(const CLI::App& parent, std::string_view typed) {
    // "sim creat": the words after velk, as the user typed them.
    std::string above = CommandPath(parent) + " ";
    // Drops the root's name. The space added above makes this work for the root itself too: "velk
    // " becomes "", "velk sim " becomes "sim ".
    above.erase(0, above.find(' ') + 1);
    std::string text = "unknown command '" + above + std::string(typed) + "'";
    const std::string nearest = NearestCommand(parent, typed);
    if (!nearest.empty()) text += " (did you mean '" + above + nearest + "'?)";
    return text;
}

bool TakesValue(const CLI::Option& option) {
    // Only the upper limit counts, so an option whose value may be left out still takes one.
    return option.get_expected_max() > 0;
}

OptionText DescribeOption(const CLI::Option& option) {
    OptionText text;
    text.names = Names(option);
    // Positionals stop here without the notes below; whether one is required shows in the brackets
    // of the usage line.
    if (option.get_positional()) {
        text.description = option.get_description();
        return text;
    }
    if (TakesValue(option)) {
        text.value = option.get_type_name();
        // The placeholder is never empty for an option with a value, as OptionText uses "" to mark
        // a flag.
        if (text.value.empty() || IsTypeName(text.value)) text.value = "VALUE";
    }
    text.description = option.get_description();
    if (option.get_required()) text.description += " (required)";
    if (!option.get_default_str().empty()) {
        text.description += " (default: " + option.get_default_str() + ")";
    }
    if (!option.get_needs().empty()) {
        text.description += " (with " + JoinNames(option.get_needs()) + ")";
    }
    if (!option.get_excludes().empty()) {
        text.description += " (not with " + JoinNames(option.get_excludes()) + ")";
    }
    return text;
}

std::vector<const CLI::Option*> CommandOptions(const CLI::App& command) {
    std::vector<const CLI::Option*> options = command.get_options(
        [](const CLI::Option* o) { return o->nonpositional() && !o->get_group().empty(); });
    // Moves the help flag to the front and keeps the others in the order they were added.
    std::stable_partition(options.begin(), options.end(),
                          [&](const CLI::Option* o) { return o == command.get_help_ptr(); });
    return options;
}

std::vector<const CLI::Option*> Positionals(const CLI::App& command) {
    return command.get_options([](const CLI::Option* o) { return o->get_positional(); });
}

std::vector<const CLI::Option*> GlobalOptions(const CLI::App& command) {
    std::vector<const CLI::Option*> global;
    std::vector<const CLI::App*> above;
    for (const CLI::App* up = command.get_parent(); up != nullptr; up = up->get_parent()) {
        // Inserting at the front puts the root first, so its options are listed before those of
        // nearer parents.
        above.insert(above.begin(), up);
    }
    for (const CLI::App* up : above) {
        for (const CLI::Option* o : CommandOptions(*up)) {
            if (o != up->get_help_ptr() && o != up->get_version_ptr()) global.push_back(o);
        }
    }
    return global;
}

std::string UsageLine(const CLI::App& command) {
    std::string usage = CommandPath(command) + " [OPTIONS]";
    if (!VisibleCommands(command).empty()) {
        usage += command.get_parent() == nullptr ? " COMMAND [ARGS]..." : " COMMAND";
    }
    for (const CLI::Option* p : Positionals(command)) usage += " " + PositionalUsage(*p);
    return usage;
}

std::string HelpText(const CLI::App& command) {
    std::vector<Row> commands;
    for (const CLI::App* c : VisibleCommands(command)) {
        commands.push_back(Row{"  " + c->get_name(), Summary(*c)});
    }
    std::vector<Row> arguments;
    for (const CLI::Option* p : Positionals(command)) {
        arguments.push_back(Row{"  " + p->get_name(), p->get_description()});
    }
    std::vector<Row> options;
    for (const CLI::Option* o : CommandOptions(command)) options.push_back(OptionRow(*o));
    std::vector<Row> global;
    for (const CLI::Option* o : GlobalOptions(command)) global.push_back(OptionRow(*o));

    // One column serves all four sections so that their descriptions line up. A left cell of 28
    // gives 28 + 2 = 30 and still counts; one of 29 is passed over here and gets its own line in
    // Table.
    std::size_t column = 0;
    for (const auto* rows : {&commands, &arguments, &options, &global}) {
        for (const Row& r : *rows) {
            if (r.left.size() + 2 <= kMaxLeftColumn) column = std::max(column, r.left.size() + 2);
        }
    }

    std::string text = "Usage: " + UsageLine(command) + "\n\n";
    std::string description = command.get_description();
    if (!description.empty() && description.back() != '.') description += '.';
    text += Wrap(description, 0, 0);
    text += Section("Commands", commands, column);
    text += Section("Arguments", arguments, column);
    text += Section("Options", options, column);
    text += Section("Global options (before or after the command)", global, column);
    if (!command.get_footer().empty()) text += "\n" + Wrap(command.get_footer(), 0, 0);
    return text;
}

std::string DescribeParseError(const CLI::App& root, const CLI::ParseError& error) {
    // The root must be the one that was just parsed: the chosen commands and the leftover words
    // are both read from it.
    const CLI::App& chosen = DeepestChosen(root);
    const bool wants_command = !VisibleCommands(chosen).empty();
    if (wants_command) {
        // Looked at before the kind of error, so a mistyped command is named as such whatever
        // CLI11 complained about first. Leftover options are skipped, and a command without
        // subcommands never gets here, since a stray word after it is no command name.
        for (const std::string& word : root.remaining(true)) {
            if (!word.empty() && word[0] != '-') return UnknownCommandText(chosen, word);
        }
        // CLI11 throws RequiredError for missing options too, so its wording has to tell them
        // apart; leaving off the first letter matches both "Subcommand" and "subcommand". A change
        // in that wording would let the library's own message through.
        if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr &&
            std::string_view(error.what()).find("ubcommand") != std::string_view::npos) {
            if (&chosen == &root) return "no command given";
            return "'" + CommandPath(chosen) + "' needs a command: " + CommandNames(chosen);
        }
    }
    return error.what();
}

}  // namespace velk::cli
