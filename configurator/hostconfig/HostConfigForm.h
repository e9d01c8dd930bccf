#pragma once
// The main dialog's form: every widget with its object name, text and fixed
// geometry, as absolute positions inside the dialog (no layouts). The dialog
// connects its slots to the widgets by object name once the form is built.

class QCheckBox;
class QComboBox;
class QDialog;
class QFrame;
class QGraphicsView;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

class HostConfigForm {
  public:
    static constexpr int kWidth = 500;
    static constexpr int kHeight = 410;

    // Creates the widgets as children of dialog and sets its title and size.
    void setup(QDialog* dialog);

    QPushButton* cancelButton = nullptr;
    QPushButton* findButton = nullptr;
    QPushButton* updateButton = nullptr;
    QPushButton* defaultButton = nullptr;
    QPushButton* debugButton = nullptr;
    QPushButton* saveButton = nullptr;
    QPushButton* tconfigButton = nullptr;
    QPushButton* tstatusButton = nullptr;
    QLabel* label = nullptr;
    QComboBox* interfaceList = nullptr;
    QLabel* label_IP = nullptr;
    QLineEdit* findIPEdit = nullptr;
    QLabel* label_2 = nullptr;
    QComboBox* targetList = nullptr;
    QLabel* label_preset = nullptr;
    QComboBox* presetList = nullptr;
    QLabel* Flabel_1 = nullptr;
    QComboBox* pcmList = nullptr;
    QLabel* Flabel_2 = nullptr;
    QComboBox* dsdlist = nullptr;
    QLabel* Blabel_1 = nullptr;
    QComboBox* bsizeBox = nullptr;
    QLabel* Blabel_2 = nullptr;
    QComboBox* bcountBox = nullptr;
    QLabel* Flabel_3 = nullptr;
    QSpinBox* cycleBox = nullptr;
    QLineEdit* cycleEdit = nullptr;
    QSpinBox* cycleMinBox = nullptr;
    QLabel* cycleLabel = nullptr;
    QFrame* infoFrame = nullptr;
    QLabel* infoLable = nullptr;
    QLabel* label_3 = nullptr;
    QComboBox* latencyBox = nullptr;
    QLabel* latencyLabel = nullptr;
    QLabel* phaseLabel = nullptr;
    QComboBox* phaseList = nullptr;
    QLabel* logLabel = nullptr;
    QComboBox* loglist = nullptr;
    QLabel* occLabel = nullptr;
    QCheckBox* occCheck = nullptr;
    QSpinBox* occBox = nullptr;
    QLabel* OLabel = nullptr;
    QSpinBox* othBox = nullptr;
    QLabel* othLabel = nullptr;
    QSpinBox* othendBox = nullptr;
    QGraphicsView* lavelView = nullptr;
    QLabel* previewLabel = nullptr;
    QLabel* preLabel = nullptr;
};
