// The manager's icons, drawn for this program: the application icon, the ten tree images and the
// two arrows of the panel and detail-list buttons, looked up by their resource numbers.
#pragma once

#include <QIcon>

namespace tarnel {

// Resource numbers of the icons.
inline constexpr int kIconApplication = 128;
inline constexpr int kIconArrowUp = 157;
inline constexpr int kIconArrowDown = 158;

// The icon with the given resource number (128, 133, 137, 143, 147-150, 157-160); a null icon for
// other numbers.
QIcon ResourceIcon(int resource_id);

// The tree image with index 0-9; a null icon for other indices.
QIcon TreeImageIcon(int index);

}  // namespace tarnel
