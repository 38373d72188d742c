// What the login and change-PIN dialogs share: the prompt and the tries-left line at the top, the
// soft-keyboard check box, OK and Cancel, the soft keyboard shown below the dialog while it is
// switched on, and the timer that runs while the dialog is open. Each dialog keeps one of these
// and creates its own PIN rows between the top lines and the check boxes: the tab order is the
// order in which the controls are created.
#pragma once

#include <QSize>
#include <QString>
#include <functional>

class QCheckBox;
class QDialog;
class QLabel;
class QPushButton;
class QTimer;
class QWidget;

namespace tarnel {

class CSoftKeyboardDlg;

class PinDialogParts {
public:
    // Gives the dialog its first title and takes the help button off its title bar.
    PinDialogParts(QDialog* dialog, const QString& title);

    // Gives a control of the dialog its id and its place in dialog units.
    void Place(QWidget* control, int id, int x, int y, int width, int height) const;

    // The word-wrapped prompt at the top and the tries-left line at tries_y below it.
    void AddTopLines(int prompt_id, const QString& prompt_text, int prompt_height, int tries_y);
    void AddSoftKeyboardCheck(int id, const QString& text, int x, int y, int width);
    // OK (the default button) and Cancel at the right of row y; then the dialog's size without
    // the keyboard, the hidden soft keyboard, and the timer that calls on_timer.
    void AddButtons(int y, int dialog_height, std::function<void()> on_timer);

    // The check box switches the soft keyboard: apply(on) switches the dialog's PIN fields; the
    // focus then goes to focus_when_on (the keyboard is set up afresh) or to focus_when_off().
    void OnSoftKeyboardToggled(std::function<void(bool)> apply, QWidget* focus_when_on,
                               std::function<QWidget*()> focus_when_off);

    // True the first time only, after translating the dialog's texts: the dialog prepares once
    // whether it is shown or executed.
    bool BeginPrepare(int resource_id);
    // The caller's prompt and tries left. Where the policy does not offer the soft keyboard, the
    // check box is hidden and soft_keyboard_on cleared; the check box then shows soft_keyboard_on
    // without switching anything.
    void ShowPrompt(const QString& prompt, int tries_left, bool soft_keyboard_offered,
                    bool& soft_keyboard_on);
    // The caller's title (when it gives one), OK disabled until the PIN allows it, the timer on.
    void Start(const QString& title);
    void Stop();

    // Shows the soft keyboard below the controls, the dialog grown to hold it, or hides it.
    void ShowKeyboard(bool on);

    // The title of the dialog's messages: the caller's title, else the window's.
    QString MessageTitle(const QString& title) const;

    CSoftKeyboardDlg* keyboard() const { return keyboard_; }
    QCheckBox* soft_check() const { return soft_check_; }
    QLabel* prompt_label() const { return prompt_label_; }
    QPushButton* ok() const { return ok_; }

private:
    QDialog* dialog_;
    CSoftKeyboardDlg* keyboard_ = nullptr;
    QCheckBox* soft_check_ = nullptr;
    QLabel* prompt_label_ = nullptr;
    QLabel* tries_label_ = nullptr;
    QPushButton* ok_ = nullptr;
    QTimer* timer_ = nullptr;
    QSize base_size_;
    bool prepared_ = false;
};

}  // namespace tarnel
