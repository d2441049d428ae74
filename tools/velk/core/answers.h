// The library's questions and notices, answered for the user: -y Yes, -n No,
// otherwise asked on the terminal when stdin is one, else No.
#pragma once

#include <string>
#include <string_view>

#include "core/cli_core.h"

namespace velk::cli {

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
        declined_ = false;
    }
    // true when a question since About() was answered No.
    bool declined() const { return declined_; }

    // A question of the CLI's own, answered by the same rule.
    bool Confirm(std::string_view question);

  private:
    static int OnMessageBox(void* ctx, const char* text, unsigned style);

    Answer policy_;
    std::string subject_;
    bool declined_ = false;
    bool installed_ = false;
};

}  // namespace velk::cli
