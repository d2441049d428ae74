// The library's questions and notices, answered for the user: -y Yes, -n No,
// otherwise asked on the terminal when stdin is one, else No.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cli_core.h"

namespace velk::cli {

// The two sides of a replacement, as the question names them.
struct Replacing {
    std::string old_path;  // the player's, escaped
    std::uint64_t old_bytes = 0;
    std::int32_t old_time = -1;  // the player's local calendar seconds
    std::string new_path;        // the host's, escaped
    std::uint64_t new_bytes = 0;
    std::int64_t new_time = 0;  // the host's seconds since the epoch
};

// The whole replace question, "replace A (size, date) with B (size, date)? [y]es ...".
std::string ReplaceQuestion(const Replacing& r);

// What an answer to the replace question means; Again for one that is none of them.
enum class ReplaceAnswer { Yes, No, All, None, Quit, Again };
ReplaceAnswer ParseReplaceAnswer(std::string_view line);

class Answers {
  public:
    explicit Answers(Answer policy) : policy_(policy) {}
    Answers(const Answers&) = delete;
    Answers& operator=(const Answers&) = delete;

    // Routes the library's message boxes here for the life of this object.
    void Install();
    ~Answers();

    // Names the entry the next question is about ("/Music/a.mp3").
    void About(std::string subject) {
        subject_ = std::move(subject);
        replacing_.reset();
        settled_.reset();
        declined_ = false;
    }
    // The next question is whether to replace that: velk asks its own, naming both.
    void AboutReplacing(std::string subject, const Replacing& replacing) {
        About(std::move(subject));
        replacing_ = replacing;
    }
    // Asks the replace question now, before the copy, for a replacement the library is
    // not asked to make; should the library ask about the entry after all, it gets the
    // same answer.
    bool AskReplacing();
    // true when a question since About() was answered No.
    bool declined() const { return declined_; }
    // true once a question was answered q: the command stops after what it is doing.
    bool quit() const { return quit_; }

    // A question of the CLI's own, answered by the same rule.
    bool Confirm(std::string_view question);
    // true when Confirm would ask on the terminal (no -y or -n, stdin a terminal).
    bool WouldAsk() const;

  private:
    static int OnMessageBox(void* ctx, const char* text, unsigned style);
    bool ConfirmReplace();

    Answer policy_;
    std::string subject_;
    std::optional<Replacing> replacing_;
    std::optional<bool> replace_all_;  // set by [a]ll or [N]one
    std::optional<bool> settled_;      // by AskReplacing, for the entry of About()
    bool declined_ = false;
    bool quit_ = false;
    bool installed_ = false;
};

}  // namespace velk::cli
