#include "core/answers.h"

#include <velk/velk.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>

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
        if (ready <= 0) continue;
        char c = 0;
        if (read(STDIN_FILENO, &c, 1) != 1 || c == '\n') return line;
        line += c;
    }
}

bool AskTerminal(std::string_view question) {
    std::fprintf(stderr, "velk: %.*s [y/N] ", static_cast<int>(question.size()), question.data());
    std::fflush(stderr);
    const std::string line = ReadAnswerLine();
    if (CancelRequested()) std::fputc('\n', stderr);
    return line == "y" || line == "Y" || line == "yes" || line == "Yes" || line == "YES";
}

}  // namespace

void Answers::Install() {
    velk_set_message_box(&Answers::OnMessageBox, this);
    installed_ = true;
}

Answers::~Answers() {
    if (installed_) velk_set_message_box(nullptr, nullptr);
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
    if (style != kStyleYesNo) {
        PrintWarning(message);
        return kOk;
    }
    const bool yes = self->Confirm(message);
    if (!yes) self->declined_ = true;
    return yes ? kYes : kNo;
}

}  // namespace velk::cli
