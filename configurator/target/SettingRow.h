#pragma once
// One setting item shown in the target configuration dialog: its label, its
// editor (none for kinds the dialog does not edit) and what the item held
// when it was read, so that saving writes only what the user changed.

#include "vorpa/IPAddress.h"

#include <cstdint>
#include <string>

class QLabel;
class QWidget;

struct SettingRow {
    // Row kinds.
    static constexpr int32_t kText = 1;
    static constexpr int32_t kNumber = 2;
    static constexpr int32_t kChoice = 3;
    static constexpr int32_t kReadOnly = 4;

    QLabel* label = nullptr;
    QWidget* editor = nullptr;
    std::string name;
    std::string text;
    int32_t value = 0;
    // Choice rows: the value of the first option (the combo's index is value - minimum).
    int32_t minimum = 0;
    int32_t kind = 0;
    // 1-based within its list (the target's items and each sink's are numbered apart).
    uint16_t item = 0;
    // The sink the item belongs to; all zero for the target's own items.
    VORPA::IPAddress sink;
};
