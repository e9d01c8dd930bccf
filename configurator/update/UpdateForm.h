#pragma once
// The Update dialog's form: the firmware section (interface, target list,
// version, firmware list), the driver section and the status line, at the
// fixed places of the form, with the object names and texts the slots and
// the tests know them by. Labels are plain text; a label whose text would
// reach the field beside it moves that field's start (its right edge stays).

#include <QString>

class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class StatusLabel;

struct UpdateForm {
    static constexpr int kWidth = 391;
    static constexpr int kHeight = 248;
    static constexpr int kDriverOnlyHeight = 128;

    // Builds the widgets on the dialog, with the interface's text.
    void build(QDialog* dialog, const QString& interfaceText);
    // The driver's section alone, moved up, in a lower dialog.
    void removeFirmwareSection(QDialog* dialog);
    void fitLabels();

    QLabel* label_menu_2 = nullptr;
    QLineEdit* interfaceEdit = nullptr;
    QComboBox* targetList = nullptr;
    QPushButton* closeButton = nullptr;
    QLabel* label_current = nullptr;
    QLineEdit* versionEdit = nullptr;
    QPushButton* checkButton = nullptr;
    QLabel* label_update = nullptr;
    QComboBox* FwList = nullptr;
    QPushButton* updateButton = nullptr;
    QLabel* label_menu_Drv = nullptr;
    QLabel* label_current_Drv = nullptr;
    QLineEdit* versionDrvEdit = nullptr;
    QPushButton* checkDrvButton = nullptr;
    QLabel* label_update_Drv = nullptr;
    QLineEdit* DrvEdit = nullptr;
    QPushButton* updateDrvButton = nullptr;
    StatusLabel* statuslabel = nullptr;
};
