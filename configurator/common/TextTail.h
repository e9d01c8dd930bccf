#pragma once
// A read-only text view fed from outside (a target's console, the driver's log
// lines) keeps a bounded tail: at most maxLines lines and maxCharacters
// characters, the oldest dropped first, and no line longer than
// maxLineCharacters: a longer one goes on in a new line, so that a sender that
// never ends its line cannot make one paragraph that is laid out again with
// every piece it sends. Text is appended at the end, as plain text.

#include <QString>

class QPlainTextEdit;

class TextTail {
  public:
    TextTail(QPlainTextEdit* view, int maxLines, int maxCharacters, int maxLineCharacters);

    void append(const QString& text);
    // Empties the view.
    void clear();
    // The text with a line break after every maxLineCharacters characters of
    // one line; openLine is the length of the line still open before and after.
    static QString breakLines(const QString& text, int maxLineCharacters, int& openLine);

  private:
    void keepTail();

    QPlainTextEdit* view_;
    const int maxCharacters_;
    const int maxLineCharacters_;
    // Characters of the view's last line, which has no line end yet.
    int openLine_ = 0;
};
