// Class, interface and library identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace automation {

struct CGuid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};

    bool operator==(const CGuid& other) const = default;
    bool IsNull() const { return *this == CGuid{}; }

    // Registry form: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex.
    std::string ToString() const;
    // Accepts the registry form with or without braces, in either case.
    static std::optional<CGuid> Parse(std::string_view text);
};

}  // namespace automation
