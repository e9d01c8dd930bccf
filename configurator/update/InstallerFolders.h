#pragma once
// The folders made for driver installers in a shared download folder (named
// Update::kInstallerFolder, a dot and a random ending, the user's alone).
// Each keeps its installer while the installer may still read it; a note in
// the folder names the process started on it. Once that process has ended,
// the folder and what is in it are cleared away, the next time the Update
// dialog opens or starts an installer.

#include <QString>
#include <QtGlobal>

class InstallerFolders {
  public:
    // The note of the process started on the folder's installer: its id in
    // decimal digits.
    static constexpr char kNoteName[] = ".installer-process";
    static constexpr qint64 kMostNoteBytes = 32;

    // Writes the note into the folder; false when it cannot be written.
    static bool noteStarted(const QString& folder, qint64 processId);
    // Removes each folder in downloads named prefix and a dot whose noted
    // installer has ended; the number removed. A folder stays when it is no
    // folder of this user's (another user's, a link), has no note that can
    // be read (its installer was not started yet), its installer still runs,
    // or it holds anything but plain files.
    static int clearEnded(const QString& downloads, const QString& prefix);
};
