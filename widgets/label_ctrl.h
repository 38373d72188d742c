// CLabelCtrl: a label drawn in one pass (background and text together), so that changing its
// text many times a second, as the token-initialization dialog does, never flickers. Its layout
// follows the static-control styles: left, centred, right or left-without-wrapping alignment,
// and "centre image", which centres a single line vertically too.
#pragma once

#include <QLabel>

namespace tarnel {

class CLabelCtrl : public QLabel {
    Q_OBJECT
public:
    enum class Align { Left, Center, Right, LeftNoWrap };

    explicit CLabelCtrl(QWidget* parent = nullptr);
    explicit CLabelCtrl(const QString& text, QWidget* parent = nullptr);

    void SetAlign(Align align);
    Align align() const { return align_; }
    void SetCenterImage(bool centerImage);
    bool centerImage() const { return centerImage_; }

    // The QPainter text flags for an alignment style and a text.
    static int TextFlags(Align align, bool centerImage, const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    Align align_ = Align::Left;
    bool centerImage_ = false;
};

}  // namespace tarnel
