// The program's texts as the user must see them: text i in Chinese and in
// English. Written out independently of the resource script so that a
// mistyped or mis-encoded string there shows up as a difference.
#pragma once

#include <string_view>

struct ExpectedText {
    int index;
    std::u16string_view chinese;
    std::u16string_view english;
};

inline constexpr ExpectedText kExpectedTexts[] = {
    {0, u"搜索",
     u"Search"},
    {1, u"更新",
     u"Update"},
    {2, u"正在更新固件,是否立即停止？",
     u"The new firmware is updating,and it is turned off"},
    {3, u"文件类型中显示的内容",
     u"File type"},
    {4, u"升级成功。",
     u"Firmware upgraded!"},
    {5, u"新固件",
     u"New firmware"},
    {6, u"Zentiq Update v2.00",
     u"Zentiq Update v2.00"},
    {7, u"固件更新失败",
     u"Firmware update failure"},
    {8, u"正在搜索蓝牙设备",
     u"Searching for Bluetooth devices"},
    {9, u"警告",
     u"warning"},
    {10, u"打开蓝牙设备错误",
     u"Open bluetooth error"},
    {11, u"固件更新失败,请将手柄工作在 BOOT 模式",
     u"Firmware update failure, please handle work in BOOT mode"},
    {12, u"USB 升级",
     u"USB Update"},
    {13, u"请升级到最新版本",
     u"1. Press and hold LB+RB, then plug in USB, POWER LED will blink in white.\r\n\r\n2. Click \"USB Update\" button and select firmware file."},
    {14, u"1. 按住 LB+RB 开机，电源指示灯闪烁。\r\n\r\n2. 插入 USB 线。\r\n\r\n3. 点击 USB 升级按钮，选择升级文件升级。",
     u"1. Press and hold LB+RB, then plug in USB, POWER LED will blink in white.\r\n\r\n2. Click \"USB Update\" button and select firmware file."},
    {15, u"当前版本为",
     u"and current is"},
    {16, u"* If anything wrong. Hold START 8 seconds can reset controller. You can try to update firmware again",
     u"* If anything wrong. Hold START 8 seconds can reset controller. You can try to update firmware again"},
    // One past the table: no string in either language.
    {17, u"", u""},
};
