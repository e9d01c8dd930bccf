#pragma once
// The Qt side of the configuration program's fuzz targets: one application
// object for the whole run, on the offscreen platform (no display, no window
// shown), with the program's log category quiet so that every input does not
// print.
#include <QApplication>
#include <QLoggingCategory>

#include <cstdlib>

namespace fuzzing {

inline QApplication& qtApp() {
    static QApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
        static int argc = 1;
        static char name[] = "fuzz";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

} // namespace fuzzing
