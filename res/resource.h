// Identifiers of the DLL's dialog templates and their controls, shared by the resource script and
// the code that drives the dialogs.
#pragma once

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

// Dialog templates.
#define IDD_CONFIG 101
#define IDD_EDIT_VALUE 103
#define IDD_DECODING_PAGE 105
#define IDD_DISPLAY_PAGE 106
#define IDD_STREAMING_PAGE 107
#define IDD_MULTICHANNEL_PAGE 108
#define IDD_INFO 109
#define IDD_STANDARD_TAGS 110
#define IDD_TAG_LIST 111
#define IDD_ABOUT 112
#define IDD_RG_PROGRESS 113
#define IDD_RG_RESULTS 114
#define IDD_PICTURE_DETAILS 115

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
#define IDC_SCAN_TRACK 1100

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

// The configuration dialog's frame. Its pages are children of the tab control with these ids.
#define IDC_CONFIG_TABS 1045
#define IDC_DECODING_PAGE 101
#define IDC_DISPLAY_PAGE 102
#define IDC_STREAMING_PAGE 103
#define IDC_MULTICHANNEL_PAGE 104
// The Decoding page.
#define IDC_BITS_PER_SAMPLE 1000
#define IDC_PRIORITY 1012
#define IDC_PRIORITY_NAME 1013
#define IDC_DITHER 1023
#define IDC_PREAMP 1026
#define IDC_USE_RG 1040
#define IDC_RG_MODE 1041
#define IDC_RG_NOCLIP 1042
#define IDC_SCAN_ALBUM 1101
#define IDC_HARD_LIMIT 1043
#define IDC_PREAMP_TEXT 1044
#define IDC_PREAMP_RG 1065
#define IDC_FULL_BUFFER 1066
// The Display page.
#define IDC_TITLE_FORMAT 1014
#define IDC_AVERAGE_BITRATE 1018
#define IDC_FORMAT_HELP 1031
#define IDC_CHOOSE_FONT 1033
#define IDC_DEFAULT_FORMAT 1035
#define IDC_SEPARATOR 1038
#define IDC_MODELESS 1059
#define IDC_PLATFORM_NOTICE 1062
#define IDC_REMEMBER_SIZE 1063
#define IDC_FONT_NAME 1064
// The Streaming page.
#define IDC_BUFFER_SIZE 1015
#define IDC_SAVE_FOLDER 1016
#define IDC_SAVE_STREAMS 1017
#define IDC_FIX_WHILE_SAVING 1018
#define IDC_PROXY_MODE 1022
#define IDC_PREBUFFER_START 1024
#define IDC_PREBUFFER_UNDERRUN 1025
#define IDC_RETRIES 1046
#define IDC_RETRIES_SPIN 1047
#define IDC_SAVE_FORMAT 1049
#define IDC_DEFAULT_SAVE_FORMAT 1050
#define IDC_FIX_SAVED_FILES 1057
#define IDC_SAVE_SONGS 1075
// The Multichannel page.
#define IDC_MC6_CONVERSION 1048
#define IDC_MC6_ORDER 1049
#define IDC_MONO 1052

// The ReplayGain scan's progress window and its table of results.
#define IDC_RG_FILE 1110
#define IDC_RG_FILE_PROGRESS 1111
#define IDC_RG_COUNT 1112
#define IDC_RG_ALL_PROGRESS 1113
#define IDC_RG_TABLE 1114
#define IDC_RG_WRITE 1115
#define IDC_RG_SUMMARY 1116
// The info dialog's picture pane and the picture details dialog.
#define IDC_PICTURE_GROUP 1120
#define IDC_PICTURE_VIEW 1121
#define IDC_PICTURE_TEXT 1122
#define IDC_PICTURE_PREVIOUS 1123
#define IDC_PICTURE_COUNT 1124
#define IDC_PICTURE_NEXT 1125
#define IDC_PICTURE_ADD 1126
#define IDC_PICTURE_REPLACE 1127
#define IDC_PICTURE_REMOVE 1128
#define IDC_PICTURE_SAVE 1129
#define IDC_PICTURE_TYPE 1130
#define IDC_PICTURE_DESCRIPTION 1131
#define IDC_PICTURE_FILE 1132
#define IDC_CONNECT_LIMIT 1140
#define IDC_ANSWER_LIMIT 1141
#define IDC_STALL_LIMIT 1142
#define IDC_CONNECT_LIMIT_SPIN 1143
#define IDC_ANSWER_LIMIT_SPIN 1144
#define IDC_STALL_LIMIT_SPIN 1145
