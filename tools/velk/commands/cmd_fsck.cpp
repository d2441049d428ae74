// velk fsck: check the player's file system and, when asked, repair it.
#include <velk/velk.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "core/device.h"
#include "core/text.h"

namespace velk::cli {

namespace {

// fsck has exit codes of its own, as every file-system checker does: the caller
// wants to know whether the media is clean, not merely whether the command ran.
enum FsckExit : int {
    // RunFsck hands the library's result on as the exit code unmapped, so 0, 1 and 2 must stay the
    // values that velk_fsck and velk_fsck_quick return.
    kFsckClean = 0,
    kFsckDamaged = 1,        // found (and with --repair, repaired)
    kFsckUnrepairable = 2,   // some damage remains
    kFsckCouldNotCheck = 8,  // no player, no image: nothing was checked
};

// Written out by hand and shown below the options in fsck's help: a change to FsckExit has to be
// made here too. 64 has no enumerator because RunFsck does not return it.
constexpr const char* kFsckExitHelp =
    "Exit codes: 0 clean, 1 damage found (with --repair: repaired), 2 damage that\n"
    "could not be repaired, 8 the check could not run (no player), 64 usage error.";

struct FsckOptions {
    bool repair = false;
    bool quick = false;
    bool json = false;
};

// One report of the checker, held as copies, so that printing after the check does not depend on
// how long the library keeps its strings.
struct Finding {
    std::string kind;
    std::string where;
    std::string what;
    bool repairable = false;
    bool repaired = false;
};

// The callback the library calls for a finding. ctx must be the vector RunFsck passes beside it:
// the cast cannot check that.
void Collect(void* ctx, const char* kind, const char* where, const char* what, int repairable,
             int repaired) {
    auto* findings = static_cast<std::vector<Finding>*>(ctx);
    // A std::string must not be built from a null pointer, so a missing text becomes an empty one.
    findings->push_back({kind != nullptr ? kind : "", where != nullptr ? where : "",
                         what != nullptr ? what : "", repairable != 0, repaired != 0});
}

// The word for the JSON "state". Result 1 reads "damaged" even after a successful repair; the
// "repair" field next to it tells the two apart.
const char* ResultText(int result) {
    switch (result) {
        case kFsckClean:
            return "clean";
        case kFsckDamaged:
            return "damaged";
        case kFsckUnrepairable:
            return "unrepairable";
        default:
            return "no player";
    }
}

// The order of the tests matters: a repaired finding says so whatever its repairable flag.
// "repairable" is left for damage that could be mended but was not, as in a run without --repair.
const char* StateText(const Finding& f) {
    if (f.repaired) return "repaired";
    if (!f.repairable) return "cannot be repaired";
    return "repairable";
}

void PrintJson(const std::vector<Finding>& findings, int result, bool repair) {
    Json j;
    j.BeginObject()
        .Number("result", result)
        .String("state", ResultText(result))
        .Bool("repair", repair);
    j.BeginArray("findings");
    for (const Finding& f : findings) {
        j.BeginObject()
            .String("kind", f.kind)
            .Name("where", f.where)
            .String("what", f.what)
            .Bool("repairable", f.repairable)
            .Bool("repaired", f.repaired)
            .EndObject();
    }
    j.EndArray().EndObject();
    std::printf("%s\n", j.Text().c_str());
}

void PrintText(const std::vector<Finding>& findings, int result, bool repair) {
    for (const Finding& f : findings) {
        // Where may hold a player name; the escapes keep a hostile one on its line.
        std::printf("%s: %s [%s, %s]\n", EscapeName(f.where).c_str(), EscapeName(f.what).c_str(),
                    f.kind.c_str(), StateText(f));
    }
    // Only the last summary uses this count: three findings with two mended print "3 findings, 2
    // repaired; damage remains that cannot be repaired".
    std::size_t repaired = 0;
    for (const Finding& f : findings) repaired += f.repaired ? 1 : 0;
    switch (result) {
        case kFsckClean:
            std::printf("clean\n");
            break;
        // Result 1 comes with or without --repair, so the flag picks the wording. Both formats
        // take the same single %zu.
        case kFsckDamaged:
            std::printf(
                repair ? "%zu findings, repaired\n" : "%zu findings; run with --repair to repair\n",
                findings.size());
            break;
        default:
            std::printf("%zu findings, %zu repaired; damage remains that cannot be repaired\n",
                        findings.size(), repaired);
            break;
    }
}

int RunFsck(const FsckOptions& o, const Globals& globals) {
    // A damaged or erased system block is what fsck is for: only the chips are needed.
    std::unique_ptr<Session> session;
    // The pointer lets the session be built inside the try and still live through the check. A
    // Failure here becomes exit code 8, since 1 would read as damage found; other exceptions pass
    // through.
    try {
        session = std::make_unique<Session>(globals, Need::Chips);
    } catch (const Failure& e) {
        PrintError(e.what());
        return kFsckCouldNotCheck;
    }
    std::vector<Finding> findings;
    const int result = o.quick ? velk_fsck_quick(o.repair ? 1 : 0, Collect, &findings)
                               : velk_fsck(o.repair ? 1 : 0, Collect, &findings);
    // Findings collected before a negative result are dropped, and with --json no JSON is printed.
    if (result < 0) {
        PrintError("the player does not answer; nothing was checked");
        return kFsckCouldNotCheck;
    }
    if (o.json) {
        PrintJson(findings, result, o.repair);
    } else {
        PrintText(findings, result, o.repair);
    }
    return result;
}

}  // namespace

// Parsing fills the options after this function has returned, so the handler shares ownership of
// them. globals is held by reference and must outlive the registry's handlers.
void AddFsckCommand(CLI::App& app, Registry& registry, const Globals& globals) {
    auto options = std::make_shared<FsckOptions>();
    CLI::App* fsck = AddCommand(app, "fsck",
                                "Check the player's file system. With --repair, mend what is "
                                "found with the least loss");
    fsck->add_flag("--repair", options->repair,
                   "Repair: rebuild the bitmap and counter, free orphan chains, drop entries "
                   "whose chain is gone, erase free blocks that hold data");
    fsck->add_flag("--quick", options->quick,
                   "Check each free block by its first and last page instead of reading it whole");
    fsck->add_flag("--json", options->json, "Print the findings and the result as JSON");
    fsck->footer(kFsckExitHelp);
    registry.Add(fsck, [options, &globals] { return RunFsck(*options, globals); });
}

}  // namespace velk::cli
