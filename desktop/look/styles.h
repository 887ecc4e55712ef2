// The style sheets of the interface. Every one is a program-wide constant, built once before
// start-up; composed styles are their base followed directly by their extra rules. Widgets
// named with an object name below must set exactly that name before the sheet applies.
#pragma once

#include <QString>

namespace look {

// ---- Wizard pages: base styles ----
// The wizard pages' titles.
extern const QString wizard_title_style;
// The wizard pages' texts.
extern const QString wizard_text_style;
// The wizard pages' fields while they show a value.
extern const QString line_edit_style;
// The wizard pages' check boxes.
extern const QString check_box_style;
// The wizard pages' link buttons.
extern const QString link_button_style;
// Every wizard itself.
extern const QString wizard_style;

// ---- Wizard pages: composed styles (a base style followed by its extra rules) ----
extern const QString form_title_style;  // wizard_title_style + its extra rules
extern const QString form_text_style;  // wizard_text_style + its extra rules
extern const QString error_style;  // wizard_text_style + its extra rules
extern const QString line_edit_label_style;  // line_edit_style + its extra rules
extern const QString accept_check_box_style;  // check_box_style + its extra rules
extern const QString forgot_button_style;  // link_button_style + its extra rules
extern const QString terms_button_style;  // link_button_style + its extra rules

// The wizard button (also the storage-device dialog's buttons).
extern const QString wizard_button_sheet;
// The watermark of every wizard page.
inline constexpr const char* wizard_watermark = ":/wizard-watermark.png";

// ---- Main window and navigation ----
// The breadcrumb view and the now-playing widget.
extern const QString breadcrumb_bar_sheet;
// The 29-px row that holds the now-playing widget and the breadcrumb.
extern const QString breadcrumb_row_sheet;
// The main-menu view.
extern const QString main_menu_sheet;
// The filler below the main menu ("mainMenuDummyWidget").
extern const QString main_menu_dummy_sheet;
// The list pages of the page stack (reaches the list views inside them).
extern const QString list_page_sheet;
// The bottom bar ("BottomView").
extern const QString bottom_view_sheet;
// The text label of a bottom-bar button.
extern const QString bottom_button_label_sheet;
// Each child of the now-playing widget.
extern const QString transparent_background_sheet;
// The sync indicator ("SyncInfoWidget").
extern const QString sync_info_sheet;
// The sync indicator's animation label.
extern const QString sync_animation_label_sheet;
// The sync indicator's "Syncing..." label.
extern const QString sync_text_label_sheet;
// The title bar ("titleBar").
extern const QString title_bar_sheet;
// The title bar's title label.
extern const QString title_label_sheet;
// The title bar's minimize button.
extern const QString title_bar_minimize_sheet;
// The title bar's menu button ("titleBarMenuButton").
extern const QString title_bar_menu_button_sheet;
// The title bar's maximize and close buttons: the minimize sheet with their own images.
extern const QString title_bar_maximize_sheet;
extern const QString title_bar_close_sheet;

// ---- Views ----
// The player page ("PlayerView").
extern const QString player_view_sheet;
// The player's control strip ("ControlView").
extern const QString control_view_sheet;
// The player's position slider.
extern const QString position_slider_sheet;
// The player's time label.
extern const QString timer_widget_sheet;
// Every song-info button.
extern const QString song_info_button_sheet;
// The song button of the song info.
extern const QString song_info_song_sheet;
// The artist and album buttons of the song info.
extern const QString song_info_artist_album_sheet;
// The playlist page's splitter.
extern const QString playlist_splitter_sheet;
// The search bar ("SearchTop") and its field.
extern const QString search_top_sheet;
// The identify page ("IdentifyView").
extern const QString identify_view_sheet;
// The identify page's centre ("CenterWidget").
extern const QString center_widget_sheet;
// The identify circle ("CircleWidget").
extern const QString circle_widget_sheet;
// The details page ("DetailsView").
extern const QString details_view_sheet;
// The details page's "Not recognized" label.
extern const QString not_recognized_label_sheet;

// ---- Breadcrumb elements: separator picture and own style, by the first state that holds ----
struct breadcrumb_look
{
    const char* separator; // resource path of the separator picture
    const QString& style;
};
extern const breadcrumb_look breadcrumb_last_look;   // the last element of the breadcrumb
extern const breadcrumb_look breadcrumb_down_look;   // the mouse button is held down on it
extern const breadcrumb_look breadcrumb_over_look;   // the mouse is over it
extern const breadcrumb_look breadcrumb_normal_look; // otherwise
// The look of an element in the given state.
const breadcrumb_look& breadcrumb_state_look(bool last, bool down, bool over);

// ---- History button of the identify view ("HistoryButton"): sheet, picture and text style
// change together with the press state ----
extern const QString history_button_sheet;
extern const QString history_button_pressed_sheet;
inline constexpr const char* history_picture = ":/CAP_history.png";
inline constexpr const char* history_picture_pressed = ":/CAP_history_down.png";
extern const QString history_text_sheet;
extern const QString history_text_pressed_sheet;
// The history button's picture widget, from construction on.
extern const QString history_picture_sheet;

// ---- Storage-device dialog ----
extern const QString storage_dialog_sheet;
extern const QString storage_dialog_label_sheet;

} // namespace look
