// The rows of the breadcrumb bar, as the bridge's breadcrumb signals name them, and the
// element type those signals carry. The bar and its elements are declared with the bar;
// this header is all the bridge needs of them.
#pragma once

#include <QMetaType>

namespace BreadCrumb {

// 0: the initial row (appends and removals do nothing while it is current); 2: the holding
// row of the trail that led to "Now Playing"; 3: search; 4: library; 5: shuffle; 6: identify;
// 1 and 7: plain rows.
enum BCType { InitialRow = 0, Row1 = 1, NowPlayingRow = 2, SearchRow = 3, LibraryRow = 4, ShuffleRow = 5, IdentifyRow = 6, Row7 = 7 };

} // namespace BreadCrumb

class BCElement;
// Carried as a plain pointer through the bridge's signals (direct or automatic connections
// in the GUI thread), so its class need not be complete here.
Q_DECLARE_OPAQUE_POINTER(BCElement*)
