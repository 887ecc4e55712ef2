// Colours of the custom painters (items of the list views, menus, the main menu, the
// identify view's history button and circle, the player's song-info buttons), and the size
// of artwork thumbnails.
#pragma once

#include <QColor>
#include <QSize>

namespace look {

// Artwork thumbnails of the list items.
inline const QSize artwork_thumbnail_size(50, 50);

// --- List items (albums, artists, playlists, songs, identify history, menus) ---
// Selected background: a vertical gradient, top to bottom.
inline const QColor item_selected_top(135, 205, 243, 255);
inline const QColor item_selected_bottom(0, 142, 206, 255);
// Text: every line of a selected item; the first line otherwise; the second line otherwise;
// the third line of song items otherwise.
inline const QColor item_text_selected(255, 255, 255, 255);
inline const QColor item_first_line(33, 33, 33, 255);
inline const QColor item_second_line(128, 128, 128, 255);
inline const QColor song_third_line(63, 63, 63, 255);
// The two separator lines at an item's bottom edge.
inline const QColor item_separator_upper(202, 232, 249, 255);
inline const QColor item_separator_upper_selected(0, 134, 187, 255);
inline const QColor item_separator_lower(255, 255, 255, 255);
// The count badge of album, artist and playlist items: fill and outline, and the number.
inline const QColor count_badge_fill(165, 218, 248, 255);
inline const QColor count_badge_number(255, 255, 255, 255);
// Songs that are not downloaded: the overlay over the item and its artwork (a gradient when
// selected, a fill otherwise), and the text colours with alpha 77.
inline const QColor song_missing_overlay_selected_top(120, 198, 239, 179);
inline const QColor song_missing_overlay_selected_bottom(16, 149, 210, 179);
inline const QColor song_missing_overlay(233, 245, 255, 179);
inline const QColor song_missing_text_selected(255, 255, 255, 77);
inline const QColor song_missing_first_line(33, 33, 33, 77);
inline const QColor song_missing_second_line(128, 128, 128, 77);
inline const QColor song_missing_third_line(63, 63, 63, 77);

// --- Menu items (library and shuffle menus) ---
// Selected: the item gradient; text item_text_selected / item_first_line. A disabled item
// (it needs the mood map while that is empty):
inline const QColor menu_item_disabled_text(33, 33, 33, 77);
inline const QColor menu_item_disabled_icon_cover(233, 245, 255, 179);

// --- Main menu rows ---
inline const QColor main_menu_selected_top(50, 50, 50, 255);
inline const QColor main_menu_selected_bottom(10, 10, 10, 255);
inline const QColor main_menu_text(255, 255, 255, 255);
inline const QColor main_menu_selected_top_line(0, 0, 0, 255);
inline const QColor main_menu_selected_bottom_line(64, 64, 64, 255);

// --- History button of the identify view ---
inline const QColor history_button_top(221, 241, 252, 255);
inline const QColor history_button_bottom(187, 227, 249, 255);
inline const QColor history_button_pressed_top(135, 205, 243, 255);
inline const QColor history_button_pressed_bottom(0, 142, 206, 255);
inline const QColor history_button_bottom_line(255, 255, 255, 255);

// --- Circle of the identify view: the pens of the inner (112 px) and outer (120 px) arcs,
// vertical gradients top to bottom ---
inline const QColor circle_inner_arc_top(194, 245, 255, 128);
inline const QColor circle_inner_arc_bottom(73, 205, 241, 255);
inline const QColor circle_outer_arc_top(169, 230, 255, 128);
inline const QColor circle_outer_arc_bottom(0, 140, 201, 255);

// --- Song-info buttons of the player: text while hovered and active, and when active ---
inline const QColor song_info_text_hover(255, 255, 255, 255);
inline const QColor song_info_text(200, 200, 200, 255);

} // namespace look
