#pragma once
// The configuration program's test programs' precompiled header
// (cmake/QvTest.cmake): the test support's and the widgets' headers that most
// of them include, parsed once per tree. A test source still includes what it
// uses itself. Nothing here may act by being included: the fixtures' headers
// that add a test environment (DialogTestKit.h, ConfiguratorFixture.h) stay
// with the tests that use them.

// First: the libraries' headers name a function emit, which is a macro once
// Qt's headers are in.
#include "support/TestPrelude.h"

#include "common/AppFont.h"
#include "hostconfig/HostConfig.h"
#include "support/WaitUntil.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGraphicsView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTextDocument>
#include <QTimer>
