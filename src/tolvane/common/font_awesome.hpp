#pragma once
// Font Awesome 6 glyphs used in labels, as UTF-8 string literals so that they join other
// literals ("ICON_FA_CHECK \" Available\""). Names and code points follow the icon set's own
// metadata (metadata/icons.yml of @fortawesome/fontawesome-free 6). Plain constants, so that code
// without a window (the backends' labels, the job status texts) uses them too; the ui room loads
// the icon fonts, merged into the text font by imgui_utils::setup for the range below.

// First and last code point of the range loaded from the icon fonts.
#define ICON_MIN_FA 0xe005
#define ICON_MAX_FA 0xf8ff

#define ICON_FA_CHECK                     "\xef\x80\x8c"  // U+F00C
#define ICON_FA_XMARK                     "\xef\x80\x8d"  // U+F00D
#define ICON_FA_MAGNIFYING_GLASS_PLUS     "\xef\x80\x8e"  // U+F00E
#define ICON_FA_MAGNIFYING_GLASS_MINUS    "\xef\x80\x90"  // U+F010
#define ICON_FA_LOCK                      "\xef\x80\xa3"  // U+F023
#define ICON_FA_TAG                       "\xef\x80\xab"  // U+F02B
#define ICON_FA_ARROWS_UP_DOWN_LEFT_RIGHT "\xef\x81\x87"  // U+F047
#define ICON_FA_ARROW_LEFT                "\xef\x81\xa0"  // U+F060
#define ICON_FA_ARROW_RIGHT               "\xef\x81\xa1"  // U+F061
#define ICON_FA_ARROW_UP                  "\xef\x81\xa2"  // U+F062
#define ICON_FA_ARROW_DOWN                "\xef\x81\xa3"  // U+F063
#define ICON_FA_MINUS                     "\xef\x81\xa8"  // U+F068
#define ICON_FA_FIRE                      "\xef\x81\xad"  // U+F06D
#define ICON_FA_TRIANGLE_EXCLAMATION      "\xef\x81\xb1"  // U+F071
#define ICON_FA_FOLDER                    "\xef\x81\xbb"  // U+F07B
#define ICON_FA_TROPHY                    "\xef\x82\x91"  // U+F091
#define ICON_FA_UNLOCK                    "\xef\x82\x9c"  // U+F09C
#define ICON_FA_LINK                      "\xef\x83\x81"  // U+F0C1
#define ICON_FA_CLOUD                     "\xef\x83\x82"  // U+F0C2
#define ICON_FA_FIRE_EXTINGUISHER         "\xef\x84\xb4"  // U+F134
#define ICON_FA_THUMBS_UP                 "\xef\x85\xa4"  // U+F164
#define ICON_FA_THUMBS_DOWN               "\xef\x85\xa5"  // U+F165
#define ICON_FA_TRASH                     "\xef\x87\xb8"  // U+F1F8
#define ICON_FA_SERVER                    "\xef\x88\xb3"  // U+F233
#define ICON_FA_CIRCLE_PAUSE              "\xef\x8a\x8b"  // U+F28B
#define ICON_FA_LOCK_OPEN                 "\xef\x8f\x81"  // U+F3C1
#define ICON_FA_POOP                      "\xef\x98\x99"  // U+F619
#define ICON_FA_SKULL_CROSSBONES          "\xef\x9c\x94"  // U+F714
