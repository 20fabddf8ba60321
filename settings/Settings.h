// Every user option of the plug-in, in the order they register. Readers take the current value
// where they need it; the settings registry loads them at init and saves them at quit.
#pragma once

#include "settings/Setting.h"

extern IntSetting settingRpm;
extern TextSetting settingSsaveFormat;
extern TextSetting settingSeparate;
extern TextSetting settingFormat;
extern TextSetting settingDumpDir;
extern IntSetting settingHttpBufferSize;
extern IntSetting settingPriority;
extern IntSetting settingBps;
extern IntSetting settingFsave;
extern IntSetting settingAbr;
extern IntSetting settingProxyMode;
extern IntSetting settingDither;
extern IntSetting settingPrebuf1;
extern IntSetting settingPrebuf2;
extern IntSetting settingHttpSeek;
extern IntSetting settingRg;
extern IntSetting settingRgMode;
extern IntSetting settingRgNoclip;
extern IntSetting settingPreamp;
extern IntSetting settingHardLimit;
extern IntSetting settingFixSaved;
extern IntSetting settingSsaveSongs;
extern IntSetting settingRetries;
extern IntSetting settingTimeoutConnect;
extern IntSetting settingTimeoutAnswer;
extern IntSetting settingTimeoutStall;
extern IntSetting settingMc6Downmix;
extern IntSetting settingMc6Map;
extern IntSetting settingMono;
extern IntSetting settingModeless;
extern IntSetting settingRememberInfoSize;
extern IntSetting settingPreampRg;
extern IntSetting settingFullBuffer;
extern FontSetting settingFont;
extern IntSetting settingHideSpecialFields;
extern IntSetting settingAdvancedInfo;
extern IntSetting settingInfoboxWidth;
extern IntSetting settingInfoboxHeight;
extern IntSetting settingInfoboxX;
extern IntSetting settingInfoboxY;

// The proxy the player's INI file names ("" when none); read by loadSettings.
extern TextBuffer hostProxy;

// Loads every setting from the plug-in's registry key, or keeps the defaults (and removes the
// key) when its "version" is not ours; then reads the player's proxy.
void loadSettings();
// Writes every setting that differs from what is stored, and "version".
void saveSettings();
