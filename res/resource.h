// Identifiers of the DLL's dialog templates and their controls, shared by the resource script and
// the code that drives the dialogs.
#pragma once

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

// Dialog templates.
#define IDD_EDIT_VALUE 103
#define IDD_INFO 109
#define IDD_STANDARD_TAGS 110
#define IDD_TAG_LIST 111
#define IDD_ABOUT 112

// The "Edit Value" dialog.
#define IDC_TAG_NAME 1009
#define IDC_TAG_VALUE 1010

// The info dialog.
#define IDC_INFO_TEXT 1007
#define IDC_FILE_NAME 1012
#define IDC_INFO_GROUP 1034
#define IDC_MODE 1053
#define IDC_NEXT_LINK 1054
#define IDC_PREVIOUS_LINK 1055
#define IDC_CHAIN_GROUP 1056
#define IDC_HIDE_SPECIAL 1058

// Both tag pages.
#define IDC_TAG_LIST 1008
#define IDC_ADD_NEW 1010
#define IDC_DELETE 1011
#define IDC_ERASE_ALL 1039
// The tag list page.
#define IDC_MOVE_DOWN 1013
#define IDC_MOVE_UP 1014
// The standard tags page.
#define IDC_COMMENT 1001
#define IDC_TITLE 1002
#define IDC_ARTIST 1003
#define IDC_ALBUM 1004
#define IDC_GENRE 1005
#define IDC_DATE 1006
#define IDC_TRACK 1028
#define IDC_OTHER_GROUP 1035
#define IDC_STANDARD_GROUP 1036
#define IDC_TRACK_LABEL 1037

// The About box.
#define IDC_LOGO 1017
#define IDC_RPM 1018
#define IDC_BEST_RPM 1019
#define IDC_ABOUT_TEXT 1061
