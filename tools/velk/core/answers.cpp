/*
 * Turns the library's message boxes and velk's own questions into yes or no. Install routes the
 * boxes to OnMessageBox, which takes an answer already settled for the entry, else puts the
 * replace question, else falls back to Confirm and the policy. About or AboutReplacing must be
 * called before each entry, as they clear the settled and declined state of the one before. An
 * "all", "none" or "quit" answer outlives them and holds for the rest of the object's life.
 */
#include "core/answers.h"

#include <velk/velk.h>

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>

#include "core/text.h"

namespace velk::cli {

namespace {

constexpr unsigned kStyleYesNo = 308;
constexpr int kYes = 6;
constexpr int kNo = 7;
constexpr int kOk = 1;

// One line from the terminal. Waits in short slices so that a Ctrl-C at the
// question is seen (the signal handler restarts reads, so a plain read would not
// return); a cancel counts as No.
std::string ReadAnswerLine() {
    std::string line;
    for (;;) {
        if (CancelRequested()) return {};
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&fd, 1, 200);
        // Covers both a timeout and an interrupted poll; either way the loop returns to the cancel
        // check, at most about 200 ms later.
        if (ready <= 0) continue;
        char c = 0;
        // Reading single bytes leaves whatever follows the newline for the next question. End of
        // input or a read error returns what has been collected so far, possibly nothing.
        if (read(STDIN_FILENO, &c, 1) != 1 || c == '\n') return line;
        line += c;
    }
}

bool AskTerminal(std::string_view question) {
    const std::string prompt = "velk: " + std::string(question) + " [y/N] ";
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    const std::string line = ReadAnswerLine();
    if (CancelRequested()) std::fputc('\n', stderr);
    // Anything not listed counts as No, including Enter alone, which matches the capital N in the
    // prompt.
    return line == "y" || line == "Y" || line == "yes" || line == "Yes" || line == "YES";
}

std::string DateOf(std::time_t t) {
    std::tm local{};
    // -1 stands for an unknown time; the ten dashes are as wide as a YYYY-MM-DD date.
    if (t == -1 || localtime_r(&t, &local) == nullptr) return "----------";
    std::array<char, 16> text{};
    std::strftime(text.data(), text.size(), "%Y-%m-%d", &local);
    return text.data();
}

}  // namespace

std::string ReplaceQuestion(const Replacing& r) {
    return "replace " + r.old_path + " (" + HumanSize(r.old_bytes) + ", " +
           LocalDateTime(r.old_time).substr(0, 10) + ") with " + r.new_path + " (" +
           HumanSize(r.new_bytes) + ", " + DateOf(static_cast<std::time_t>(r.new_time)) +
           ")? [y]es [n]o [a]ll [N]one [q]uit";
}

ReplaceAnswer ParseReplaceAnswer(std::string_view line) {
    struct Word {
        std::string_view text;
        ReplaceAnswer answer;
    };
    // 'n' is this file and 'N' every file, so case counts for them alone.
    constexpr std::array<Word, 14> kWords{{
        {"y", ReplaceAnswer::Yes},
        {"Y", ReplaceAnswer::Yes},
        {"yes", ReplaceAnswer::Yes},
        {"n", ReplaceAnswer::No},
        {"no", ReplaceAnswer::No},
        {"", ReplaceAnswer::No},  // Enter alone, or the end of the input
        {"a", ReplaceAnswer::All},
        {"A", ReplaceAnswer::All},
        {"all", ReplaceAnswer::All},
        {"N", ReplaceAnswer::None},
        {"none", ReplaceAnswer::None},
        {"q", ReplaceAnswer::Quit},
        {"Q", ReplaceAnswer::Quit},
        {"quit", ReplaceAnswer::Quit},
    }};
    // Whole-line comparison without trimming, so "yess" yields Again and the question is repeated.
    for (const Word& w : kWords) {
        if (w.text == line) return w.answer;
    }
    return ReplaceAnswer::Again;
}

void Answers::Install() {
    // The library keeps a raw pointer to this object, so it must not move while installed; copying
    // is deleted in the class.
    velk_set_message_box(&Answers::OnMessageBox, this);
    installed_ = true;
}

Answers::~Answers() {
    // An object that was never installed must not remove a handler that another one registered.
    if (installed_) velk_set_message_box(nullptr, nullptr);
}

bool Answers::WouldAsk() const {
    return policy_ == Answer::Ask && isatty(STDIN_FILENO) == 1;
}

bool Answers::ConfirmReplace() {
    // An engaged `false` means "none", so the test is whether a value exists, not what it is. It
    // is checked before the policy.
    if (replace_all_) return *replace_all_;
    // Here Confirm returns by policy or for lack of a terminal without printing, so the empty
    // question is never shown.
    if (!WouldAsk()) return Confirm({});
    const std::string question = ReplaceQuestion(*replacing_);
    for (;;) {
        std::fprintf(stderr, "velk: %s ", question.c_str());
        std::fflush(stderr);
        const std::string line = ReadAnswerLine();
        // Checked before parsing, so an answer cut short by Ctrl-C is neither remembered for all
        // files nor asked again.
        if (CancelRequested()) {
            std::fputc('\n', stderr);
            return false;
        }
        switch (ParseReplaceAnswer(line)) {
            case ReplaceAnswer::Yes:
                return true;
            case ReplaceAnswer::No:
                return false;
            case ReplaceAnswer::All:
                replace_all_ = true;
                return true;
            case ReplaceAnswer::None:
                replace_all_ = false;
                return false;
            case ReplaceAnswer::Quit:
                // Declines this file as well; the flag is not cleared by About().
                quit_ = true;
                return false;
            case ReplaceAnswer::Again:
                break;
        }
    }
}

bool Answers::AskReplacing() {
    // Stored so that OnMessageBox can repeat the answer without asking twice.
    settled_ = replacing_ ? ConfirmReplace() : Confirm({});
    if (!*settled_) declined_ = true;
    return *settled_;
}

bool Answers::Confirm(std::string_view question) {
    switch (policy_) {
        case Answer::Yes:
            return true;
        case Answer::No:
            return false;
        case Answer::Ask:
            break;
    }
    if (isatty(STDIN_FILENO) != 1) return false;
    return AskTerminal(question);
}

int Answers::OnMessageBox(void* ctx, const char* text, unsigned style) {
    auto* self = static_cast<Answers*>(ctx);
    std::string message = self->subject_.empty() ? std::string(text) : self->subject_ + ": " + text;
    // Notices are printed and acknowledged without touching `declined_`.
    if (style != kStyleYesNo) {
        PrintWarning(message);
        return kOk;
    }
    const bool yes = self->settled_     ? *self->settled_
                     : self->replacing_ ? self->ConfirmReplace()
                                        : self->Confirm(message);
    // Only ever set here, so one No among several questions about an entry stays visible until the
    // next About().
    if (!yes) self->declined_ = true;
    return yes ? kYes : kNo;
}

}  // namespace velk::cli
