#include "format/register_scripts.h"

#include <cstddef>

namespace velk {
namespace {

constexpr int kBankAddresses = 256;

// Pairs every script has besides its address writes, data writes and trailer:
// (0x3A,1) (0x2A,4) (0x29,0) in the opening, the bank-1 select, three closing pairs.
constexpr int kControlPairs = 3 + 1 + 3;

// Address writes after the opening's address 0, each of which carries data writes.
constexpr int DataSteps(const RegisterScriptShape& s) {
    return kBankAddresses - 1 + s.bank1_addresses;
}

// Data writes the script must carry after the opening's eight so that its byte length
// comes out exactly.
constexpr int DataChanges(const RegisterScriptShape& s) {
    const int address_writes = kBankAddresses + s.bank1_addresses;
    const int fixed =
        kControlPairs + address_writes + kScriptDataRegisters + static_cast<int>(s.trailer.size());
    return s.bytes / 2 - fixed;
}

// Spreads `changes` data writes as evenly as they go over `steps` address writes.
constexpr int ChangesAt(int step, int steps, int changes) {
    return (step + 1) * changes / steps - step * changes / steps;
}

// Each change moves a register by an amount that is never a multiple of 256, so the
// written value always differs from the one it replaces.
constexpr std::uint8_t kValueStride = 0x35;

template <std::size_t Bytes>
struct BuiltScript {
    std::array<std::uint8_t, Bytes> bytes{};
    int length = 0;

    constexpr void Put(std::uint8_t reg, std::uint8_t value) {
        bytes[static_cast<std::size_t>(length++)] = reg;
        bytes[static_cast<std::size_t>(length++)] = value;
    }
};

// Walks the data registers round-robin, so that no register is written twice between
// two address writes (a step never carries more than eight changes).
template <std::size_t Bytes>
struct DataPattern {
    std::array<std::uint8_t, kScriptDataRegisters> values{};
    int next = 0;

    constexpr void Emit(BuiltScript<Bytes>& out, int changes) {
        for (int i = 0; i < changes; ++i) {
            const int r = (next + i) % kScriptDataRegisters;
            auto& v = values[static_cast<std::size_t>(r)];
            v = static_cast<std::uint8_t>(v + kValueStride);
            out.Put(static_cast<std::uint8_t>(kScriptFirstDataRegister + r), v);
        }
        next = (next + changes) % kScriptDataRegisters;
    }
};

template <std::size_t Bytes>
constexpr BuiltScript<Bytes> BuildScript(const RegisterScriptShape& s) {
    BuiltScript<Bytes> out;
    DataPattern<Bytes> data;
    const int steps = DataSteps(s);
    const int changes = DataChanges(s);
    int step = 0;

    out.Put(kScriptEnableRegister, 0x01);
    out.Put(kScriptBankRegister, kScriptFirstBank);
    out.Put(kScriptAddressRegister, 0x00);
    out.Put(kScriptAddressHighRegister, 0x00);
    for (int r = 0; r < kScriptDataRegisters; ++r) {
        out.Put(static_cast<std::uint8_t>(kScriptFirstDataRegister + r), 0x00);
    }
    for (int a = 1; a < kBankAddresses; ++a) {
        out.Put(kScriptAddressRegister, static_cast<std::uint8_t>(a));
        data.Emit(out, ChangesAt(step++, steps, changes));
    }

    out.Put(kScriptBankRegister, kScriptSecondBank);
    for (int a = 0; a < s.bank1_addresses; ++a) {
        out.Put(kScriptAddressRegister, static_cast<std::uint8_t>(a));
        data.Emit(out, ChangesAt(step++, steps, changes));
    }

    out.Put(kScriptBankRegister, kScriptClosingBank);
    out.Put(kScriptCloseRegister, 0x01);
    out.Put(kScriptEnableRegister, 0x00);
    for (const RegisterPair& p : s.trailer) out.Put(p.reg, p.value);
    return out;
}

template <int Index>
constexpr auto Build() {
    constexpr RegisterScriptShape s = kRegisterScriptShapes[Index];
    static_assert(DataChanges(s) >= 0 && DataChanges(s) <= DataSteps(s) * kScriptDataRegisters,
                  "the data writes do not fit the script's address writes");
    constexpr auto built = BuildScript<static_cast<std::size_t>(s.bytes)>(s);
    static_assert(built.length == s.bytes, "script length differs from its shape");
    return built.bytes;
}

constexpr auto kScript1 = Build<0>();
constexpr auto kScript2 = Build<1>();
constexpr auto kScript3 = Build<2>();

}  // namespace

std::span<const std::uint8_t> RegisterScript(int index) {
    switch (index) {
        case 0:
            return kScript1;
        case 1:
            return kScript2;
        case 2:
            return kScript3;
        default:
            return {};
    }
}

}  // namespace velk
