/*
 * Defines the application's Qt style sheets as constant strings, and picks the look of a
 * breadcrumb from its state. Some sheets are a base followed by small extra rules; where both set
 * the same property for the same selector, the later rule wins. The strings are built from top to
 * bottom when the program starts, so a fragment or base has to stand above the sheets that join
 * it, and no other global's constructor should rely on them.
 */
#include "desktop/look/styles.h"

// Kept in one file so that every composed style is built after its base.
namespace look {

namespace {
// These fragments hold only what differs from a base. They work because they repeat the base's
// selector and are joined after it; put in front, they would be overridden by the base.
const QString form_title_extra1 = QStringLiteral("QLabel {     margin-right: 40px;     margin-left:  35px; } ");
const QString form_title_extra2 = QStringLiteral("QLabel {     padding-left: 0px;     margin-bottom: 0px; } ");
const QString form_text_extra = QStringLiteral("QLabel {     margin-right: 40px;     margin-left:  35px; } ");
const QString error_extra1 = QStringLiteral("QLabel {     color: #cc0000; } ");
const QString error_extra2 = QStringLiteral("QLabel {     margin-left:   40px;     margin-right:  40px; } ");
const QString line_edit_label_extra = QStringLiteral("QLineEdit {     color: #848284; } ");
const QString accept_check_box_extra = QStringLiteral("QCheckBox {    margin-right: 0px;}");
const QString forgot_button_extra = QStringLiteral("QPushButton {     text-align: left;    margin-left:  40px;     margin-bottom: 0px;     border-width: 0px;} ");
const QString terms_button_extra = QStringLiteral("QPushButton {     padding-bottom:  1px; } ");
} // namespace

// A base that can also be used alone: changing it changes form_title_style too, except for the
// properties that the extras set again.
const QString wizard_title_style = QStringLiteral("QLabel {     margin-top: 48px;     margin-bottom: 6px;     margin-left:   15px;     margin-right:  18px;     color: #51bbf3;     font-size: 24px;    font-family: Helvetica;} ");
const QString wizard_text_style = QStringLiteral("QLabel {     color: #666666;     font-size: 13px;    font-family: Arial;    margin-left:   15px;     margin-right:  18px;     padding-left:  0px;     padding-right: 0px; } ");
// The side borders are transparent and 10 px wide, which keeps the text away from the ends of the
// box picture.
const QString line_edit_style = QStringLiteral("QLineEdit {     margin-bottom: 4px;     margin-right: 40px;     margin-left:  40px;     height: 28px;     color: #333333;     font-size: 13px;    font-family: Arial;    border-image: url(:/wizard-line-edit-box-template.png);    border-top:    1px transparent;    border-bottom: 1px transparent;    border-right: 10px transparent;    border-left:  10px transparent;} ");
const QString check_box_style = QStringLiteral("QCheckBox {     margin-top: 0px;     margin-bottom: 0px;     margin-right: 40px;     margin-left:  40px;     color: #333333;     font-size: 13px;    text-align: bottom ;    font-family: Arial;} QCheckBox::indicator {    width: 24px;    height: 25px;}QCheckBox::indicator:unchecked {    image: url(:/wizard-checkbox-empty.png);}QCheckBox::indicator:checked {    image: url(:/wizard-checkbox-filled.png);}");
const QString link_button_style = QStringLiteral("QPushButton {     text-decoration: underline;     color: #333333;     font-size: 13px;    font-family: Arial;    background-color: transparent;} ");
// The gradient runs only from 0.9 to 1 of the height. In a window 500 px high the first 450 px are
// plain #a7a7a7, and the last 50 px darken to #919191.
const QString wizard_style = QStringLiteral("QWizard {    background: qlineargradient(        x1: 0, y1: 0.9, x2: 0, y2: 1,        stop: 0 #a7a7a7,        stop: 1 #919191 );    border: 0px;    margin: 0px;    border-radius: 4px;    border-top-right-radius: 4px;    border-top-left-radius: 4px;}");
// The extras change the left margin from 15 to 35 px, the right from 18 to 40 and the bottom from
// 6 to 0. The top margin of 48 px, the colour and the font stay those of the base.
const QString form_title_style = wizard_title_style + form_title_extra1 + form_title_extra2;
const QString form_text_style = wizard_text_style + form_text_extra;
// The text colour goes from #666666 to #cc0000 and both side margins become 40 px, the same as
// those of line_edit_style, so an error lines up with the fields.
const QString error_style = wizard_text_style + error_extra1 + error_extra2;
const QString line_edit_label_style = line_edit_style + line_edit_label_extra;
// Only the right margin changes, from 40 px to 0, so that something placed after the check box can
// follow closely; the left margin stays 40.
const QString accept_check_box_style = check_box_style + accept_check_box_extra;
const QString forgot_button_style = link_button_style + forgot_button_extra;
const QString terms_button_style = link_button_style + terms_button_extra;
// A button held down is usually hovered as well. Without :!pressed the hover rule, which comes
// later, would win and the pressed picture would not appear.
const QString wizard_button_sheet = QStringLiteral("QPushButton{    font-size: 13px;    font-family: Arial;    font-weight: normal;    color: black;    height: 22px;    margin-left:  3px;    margin-right: 3px;    border-image: url(:/wizard-button-box-template.png);    border-top:    1px transparent;    border-bottom: 1px transparent;    border-right: 12px transparent;    border-left:  12px transparent;}QPushButton:pressed {    border-image: url(:/wizard-button-box-template-pressed.png);}QPushButton:hover:!pressed {    border-image: url(:/wizard-button-box-template-hover.png);}QPushButton:disabled {    color: #8c8c8c;}");
const QString breadcrumb_bar_sheet = QStringLiteral("QFrame {    background: transparent url(:/BC_tail_normal.png);    background-position: top;    background-repeat: repeat-x;    font: 11px \"Arial\";}");
const QString breadcrumb_row_sheet = QStringLiteral("QWidget {    background: transparent url(:/BC_tail_normal.png);    background-position: top;    background-repeat: repeat-x;}");
// Equal minimum and maximum widths fix the menu at 97 px. The border is cleared before the right
// edge is set; in the other order border: none would remove the line.
const QString main_menu_sheet = QStringLiteral("QListView {    border: none;    border-width: 0px;    max-width: 97px;    min-width: 97px;    background: #444444;    text-align: left;    color: white;    text-align: right;    border-right-width: 1px;    border-right-color: #2F2F2F;    border-right-style: solid;    font: 11px \"Arial\";}");
// Repeats the background and right-hand line of main_menu_sheet, so the two look like one column;
// change those colours in both. The object name in the selector keeps the rule off child widgets.
const QString main_menu_dummy_sheet = QStringLiteral("QWidget#mainMenuDummyWidget {    border: none;    background: #444444;    border-right-width: 1px;    border-right-color: #2F2F2F;    border-right-style: solid;}");
// The background #E9F5FF is 233, 245, 255, the same colour as look::song_missing_overlay without
// its alpha. The overlay therefore fades a song towards the page; keep the two equal.
const QString list_page_sheet = QStringLiteral("QListView {    background: #E9F5FF;    border: none;    font: 14px \"Arial\";}");
// The lower corners have the same 4 px radius as the upper corners in title_bar_sheet.
const QString bottom_view_sheet = QStringLiteral("QFrame#BottomView {    border: none;    background: qlineargradient(        x1: 0, y1: 0, x2: 0, y2: 1,        stop: 0 #A7A7A7,        stop: 1 #939393 );    border-top-width: 1px;    border-top-color: #E6E6E6;    border-top-style: solid;    border-bottom-right-radius: 4px;    border-bottom-left-radius: 4px;}");
const QString bottom_button_label_sheet = QStringLiteral("QLabel {   font: 11px \"Arial\";   color: #000000;}");
// Bare declarations without a selector: Qt applies them to the widget and its children. They must
// be set alone, since joining them to a sheet that has rules would break the parsing.
const QString transparent_background_sheet = QStringLiteral("   background: transparent;");
const QString sync_info_sheet = QStringLiteral("QFrame#SyncInfoWidget {   background: transparent;}");
const QString sync_animation_label_sheet = QStringLiteral("QLabel {   background: transparent;}");
const QString sync_text_label_sheet = QStringLiteral("QLabel {   background: transparent;   font: 11px \"Arial\";   color: #717171;}");
const QString title_bar_sheet = QStringLiteral("QWidget#titleBar {    background: red;    background-color: #bebebe;    height:     24 px;    border: 0px;    padding: 0px 6px 0px 6px;    margin: 0px;    border-top-right-radius: 4px;    border-top-left-radius: 4px;}");
const QString title_label_sheet = QStringLiteral("    font: 13px \"Arial\";    color: #000000;");
// The title bar buttons share this pattern of 16 px width, 1 px top margin and one picture per
// state. A change of size or margin belongs in all of them, or the buttons no longer line up.
const QString title_bar_minimize_sheet = QStringLiteral("QWidget {    padding: 0px;    margin: 1px 0px 0px 0px;    border: none;    width: 16px;    max-width: 16px;    image: url(:/TB_minimize_normal.png);    image-position: center;}QWidget:pressed {    image: url(:/TB_minimize_pressed.png);}QWidget:hover:!pressed {    image: url(:/TB_minimize_hover.png);}");
const QString title_bar_menu_button_sheet = QStringLiteral("QPushButton#titleBarMenuButton {    padding: 0px;    margin: 1px 0px 0px 0px;    border: none;    width: 16px;    max-width: 16px;    image: url(:/TB_menu_normal.png);    image-position: center;}QPushButton#titleBarMenuButton:pressed {    image: url(:/TB_menu_pressed.png);}QPushButton#titleBarMenuButton:hover:!pressed {    image: url(:/TB_menu_hover.png);}");
const QString title_bar_maximize_sheet = QStringLiteral("QWidget {    padding: 0px;    margin: 1px 0px 0px 0px;    border: none;    width: 16px;    max-width: 16px;    image: url(:/TB_maximize_normal.png);    image-position: center;}QWidget:pressed {    image: url(:/TB_maximize_pressed.png);}QWidget:hover:!pressed {    image: url(:/TB_maximize_hover.png);}");
const QString title_bar_close_sheet = QStringLiteral("QWidget {    padding: 0px;    margin: 1px 0px 0px 0px;    border: none;    width: 16px;    max-width: 16px;    image: url(:/TB_close_normal.png);    image-position: center;}QWidget:pressed {    image: url(:/TB_close_pressed.png);}QWidget:hover:!pressed {    image: url(:/TB_close_hover.png);}");
const QString player_view_sheet = QStringLiteral("QFrame#PlayerView {   margin: 0;   padding: 0;   background: #151515;}");
const QString control_view_sheet = QStringLiteral("QFrame#ControlView {   border-top: 1px solid black;   background: qlineargradient(       x1: 0, y1: 0, x2: 0, y2: 1,       stop: 0 #242324,       stop: 1 #181818 );}");
// The groove itself paints nothing. The sub-page, before the handle, draws its picture at the left
// end, and the add-page, after the handle, draws its own at the right end; neither repeats.
const QString position_slider_sheet = QStringLiteral("QSlider {    background: transparent;}QSlider::groove:horizontal {    height: 16px;    background: transparent;}QSlider::handle:horizontal {    image: url(:/slider-knob.png);}QSlider::add-page:horizontal {    background: transparent;    background-image: url(:/slider-end.png);    background-position: right;    background-repeat: no-repeat;}QSlider::sub-page:horizontal {    background-image: url(:/slider-start.png);    background-position: left;    background-repeat: no-repeat;}");
const QString timer_widget_sheet = QStringLiteral("QFrame {   background: transparent;   border: none;   color: #BBBBBB;   border: none;   font: 10px \"Arial\";}");
// The font drops from 11 to 9 px while pressed, so the text shrinks under the mouse.
const QString song_info_button_sheet = QStringLiteral("QWidget {   font: 11px Verdana;}QWidget:pressed {   font:  9px Verdana;}");
const QString song_info_song_sheet = QStringLiteral("QWidget {    font: 12px Verdana;    color: white; }");
const QString song_info_artist_album_sheet = QStringLiteral("QWidget {    font: 10px Verdana;    color: grey; }");
const QString playlist_splitter_sheet = QStringLiteral("QSplitter::handle:horizontal {   width: 1px;   background: #B4B4B4;}");
// One sheet for the bar and the field inside it. Equal limits fix the heights: the field takes 17
// px plus two 1 px borders, 19 of the bar's 29. Its left border is 20 px against 10 on the right,
// so the text starts further in.
const QString search_top_sheet = QStringLiteral("QFrame#SearchTop {    background: qlineargradient(       x1: 0, y1: 0, x2: 0, y2: 1,       stop: 0 #ddf1fc,       stop: 1 #bbe3f9 );   padding-left:  7px;   padding-right: 9px;   max-height: 29px;   min-height: 29px;}QLineEdit {   border-image: url(:/search-box-template.png);   border-top: 1px transparent;   border-bottom: 1px transparent;   border-right: 10px transparent;   border-left: 20px transparent;   padding-left: 7px;   padding-right: 9px;   min-height: 17px;    max-height: 17px;}");
const QString identify_view_sheet = QStringLiteral("QFrame#IdentifyView {   background: #E7F4FF;}");
const QString center_widget_sheet = QStringLiteral("QFrame#CenterWidget {   background: transparent;}");
const QString circle_widget_sheet = QStringLiteral("QFrame#CircleWidget {   background: transparent; }");
const QString details_view_sheet = QStringLiteral("QFrame#DetailsView {   margin: 0;   padding: 0;   background: #151515;}");
const QString not_recognized_label_sheet = QStringLiteral("QLabel {   background: transparent;   font: 17px \"Arial\";   color: #BBBBBB;}");

namespace {
// Transparent, so the background behind the crumb shows; the other two paint a tail picture
// repeated across the width.
const QString breadcrumb_plain = QStringLiteral("QFrame {    background: transparent;}");
const QString breadcrumb_down = QStringLiteral("QFrame {   background-position: top;   background-image: url(:/tail_down.png);   background-repeat: repeat-x;}");
const QString breadcrumb_over = QStringLiteral("QFrame {   background-position: top;   background-image: url(:/tail_over.png);   background-repeat: repeat-x;}");
} // namespace

// Each look pairs a separator picture with a sheet for the crumb. The last and normal looks hold
// equal values but are separate, so one can change without the other.
const breadcrumb_look breadcrumb_last_look{":/BC_separator.png", breadcrumb_plain};
const breadcrumb_look breadcrumb_down_look{":/BC_separator_down_end.png", breadcrumb_down};
const breadcrumb_look breadcrumb_over_look{":/BC_separator_over_end.png", breadcrumb_over};
const breadcrumb_look breadcrumb_normal_look{":/BC_separator.png", breadcrumb_plain};

// The order of the tests is the priority: last, then down, then over. A last crumb keeps its look
// even when pressed or hovered, and last = false, down = true, over = true gives the down look.
// The result refers to a constant of this namespace, so it stays valid while the program runs.
const breadcrumb_look& breadcrumb_state_look(bool last, bool down, bool over)
{
    if (last)
        return breadcrumb_last_look;
    if (down)
        return breadcrumb_down_look;
    if (over)
        return breadcrumb_over_look;
    return breadcrumb_normal_look;
}

// The gradient has the colours of look::history_button_top and history_button_bottom: #DDF1FC is
// 221, 241, 252. It also matches search_top_sheet in colours and in the 29 px height, so a change
// here affects how the bars look together.
const QString history_button_sheet = QStringLiteral("QFrame#HistoryButton {    border: none;    background: qlineargradient(        x1: 0, y1: 0, x2: 0, y2: 1,        stop: 0 #DDF1FC,        stop: 1 #BBE3F9 );    min-height: 29px;    max-height: 29px;    font: 11px \"Arial\";    color: #008BC8;}");
// A complete sheet, since setting it replaces the normal one. The height and font must stay equal
// in both, or the button would jump when pressed.
const QString history_button_pressed_sheet = QStringLiteral("QFrame#HistoryButton {    border: none;    background: qlineargradient(        x1: 0, y1: 0, x2: 0, y2: 1,        stop: 0 #87CDF3,        stop: 1 #008ECE );    min-height: 29px;    max-height: 29px;    font: 11px \"Arial\";    color: #FFFFFF;}");
// The button's sheets name only HistoryButton, so the text inside needs its own pair, switched
// together with them: #008BC8 normally and white on the darker pressed gradient.
const QString history_text_sheet = QStringLiteral("QFrame {   background: transparent;    font: 11px \"Arial\";    color: #008BC8;}");
const QString history_text_pressed_sheet = QStringLiteral("QFrame {   background: transparent;    font: 11px \"Arial\";    color: #FFFFFF;}");
const QString history_picture_sheet = QStringLiteral("QFrame {   background: transparent;}");

const QString storage_dialog_sheet = QStringLiteral("QDialog {     background-color: #f0f0f0;} ");
const QString storage_dialog_label_sheet = QStringLiteral("QLabel {     padding-bottom: 8px;     border-bottom-width: 1px;    border-bottom-color: #A0A0A0;    border-bottom-color: red;    border-bottom-style: solid;} ");

} // namespace look
