#include "velmorif/frmMain.hpp"

#include <algorithm>

namespace velmorif {

frmMain::frmMain() = default;

void frmMain::Visible(bool shown) {
    visible_ = shown;
    if (shown && !everShown_) {
        everShown_ = true;
        Form_Resize();
    }
}

void frmMain::Resize(Long width, Long height) {
    width_ = std::max<Long>(width, 0);
    height_ = std::max<Long>(height, 0);
    Form_Resize();
}

void frmMain::Form_Resize() {
    txtLog_.Left = 0;
    txtLog_.Top = 0;
    txtLog_.Width = ScaleWidth();
    txtLog_.Height = ScaleHeight();
}

void frmMain::LogMsg(const std::string& text) {
    txtLog_.Text += text;
    // A text box clamps the selection to its text: the caret ends up after the last character.
    const auto length = static_cast<Long>(std::min<std::size_t>(txtLog_.Text.size(), 0x7FFFFFFF));
    txtLog_.SelStart = length;
    txtLog_.SelLength = 0;
}

}  // namespace velmorif
