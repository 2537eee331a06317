// The dark look and feel that every window, page and widget of the application framework
// draws with: the named palette colours, the look and feel's own colour ids, the two
// embedded interface fonts with the rule that picks the Japanese one, and the flat drawing
// of buttons, text editors, menus, scroll bars, tooltips, combo boxes, table headers and
// list rows. All drawing happens on the message thread.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <memory>

namespace Calliven::Common
{
class CommonLookAndFeel : public juce::LookAndFeel_V4
{
public:
    /** Colour ids of this look and feel, used with setColour/findColour like JUCE's own ids
        (which all lie above 0x1000000, so the two never collide). */
    enum ColorIds
    {
        SelectedRowColorId = 0,
        DarkBackgroundColorId = 1,
        LightBackgroundColorId = 2,
        BackgroundColorId = 3,
        OverlayDialogBackgroundColorId = 4,
        OverlayShadeColorId = 5,
        OverlayDialogOutlineColorId = 6,
        DarkGreyColorId = 7,
        WhiteColorId = 8,
        ContrastingOrangeColorId = 9,
        ReadOnlyTextEditorBackgroundColorId = 10,
        ReadOnlyTextEditorOutlineColorId = 11,
        DisabledComboBoxBackgroundColorId = 12,
        DisabledOutlineColorId = 13,
        EvenRowColorId = 14,
        OddRowColorId = 15,
        PanelShade1ColorId = 16,
        PanelShade2ColorId = 17,
        PanelShade3ColorId = 18,
        BlueHighlight1ColorId = 19,
        DisabledText1ColorId = 20,
        DarkGrey1ColorId = 21,
        DarkGrey2ColorId = 22,
        BlueHighlight2ColorId = 23,
        DisabledText2ColorId = 24,
        MediumGreyColorId = 25,
        AccentBlueColorId = 26,
        AccentGreenColorId = 27,
        AccentAmberColorId = 28,
        AccentRedColorId = 29,
        DividingLine1ColorId = 30,
        DividingLine2ColorId = 31,
        TooltipBackgroundColorId = 32,
        DividingLine3ColorId = 33,
        Text1ColorId = 34,
        PleasantGreen1ColorId = 35,
        Text2ColorId = 36,
        DisabledLabelTextColorId = 37,
        OverlayDialogTitleColorId = 38,
        TitleTextColorId = 39,
        EnableGreenColorId = 40,
        IndicatorGreenColorId = 41,
        IndicatorRedColorId = 42,
        ProgressBarBackgroundColorId = 43,
        ProgressBarFillColorId = 44,
    };

    // The palette: set before main and never changed afterwards.
    static const juce::Colour TitleTextColor;
    static const juce::Colour TextColor;
    static const juce::Colour DisabledTextColor;
    static const juce::Colour PopupBackgroundColor;
    static const juce::Colour ModalDialogBackgroundColor;
    static const juce::Colour LightBackgroundColor;
    static const juce::Colour BackgroundColor;
    static const juce::Colour DarkBackgroundColor;
    static const juce::Colour TextEditBackgroundColor;
    static const juce::Colour DisabledTextEditBackgroundColor;
    static const juce::Colour OutlineColor;
    static const juce::Colour DisabledOutlineColor;
    static const juce::Colour PleasantGreenColor;
    static const juce::Colour EnableGreenColor;
    static const juce::Colour PleasantYellowColor;
    static const juce::Colour KhakiColor;
    static const juce::Colour NeonGreenColor;
    static const juce::Colour BlueHighlightColor;
    static const juce::Colour BlueSelectionColor;
    static const juce::Colour DeepRedColor;
    static const juce::Colour ContrastingOrangeColor;
    static const juce::Colour DividingLineColor;
    static const juce::Colour ToggleButtonBorderColor;
    static const juce::Colour ButtonGrayColor;
    /** The colour vector pictures are drawn in; replaced by the wanted colour when drawn. */
    static const juce::Colour SvgOriginalColor;
    static const juce::Colour ButtonValue1Color;
    static const juce::Colour ButtonValue2Color;

    /** Sets every own colour id and the JUCE colour ids this look and feel changes, and
        decides from the interface language whether the localised font is the Japanese one.
        Message thread. */
    CommonLookAndFeel();
    ~CommonLookAndFeel() override;

    /** The interface font of the given height: the Japanese face at 1.2 times the height
        when the interface is Japanese, else Roboto at the height. Any thread. */
    static juce::Font GetLocalizedFont(float height);

    /** The localised counterpart of font: a font that is already the Japanese face (in a
        Japanese interface) comes back unchanged, any other gives GetLocalizedFont(its
        height). Style flags are not carried over. Any thread. */
    static juce::Font GetLocalizedFont(const juce::Font& font);

    /** Gives component (a label or anything else with getFont/setFont) the localised
        counterpart of its current font. Message thread. */
    template <typename ComponentType>
    static void LocalizeFont(ComponentType* component)
    {
        component->setFont(GetLocalizedFont(component->getFont()));
    }

    /** The embedded Roboto Regular face at height 14, created on first use. Any thread. */
    static const juce::Font& GetRobotoRegular();

    /** The embedded Japanese face at height 14, created on first use. Any thread. */
    static const juce::Font& GetNotoSansJpRegular();

    /** The centred, word-wrapped bold 13-pixel layout of text in colour, at most 400 pixels
        wide, that tooltips are measured with. The int is not used. Message thread. */
    static juce::TextLayout GetTextLayoutForValuePopup(const juce::String& text, juce::Colour colour, int);

    // Own drawing operations (message thread).
    virtual juce::Font GetLibrarianListFont();
    virtual void PaintLibrarianListCell(juce::Graphics& g, int row, int column, const juce::String& columnName, int width,
                                        int height, bool rowIsSelected, juce::var value);
    virtual void PaintLibrarianListRowBackground(juce::Graphics& g, int rowNumber, int width, int height,
                                                 bool rowIsSelected);
    virtual void DrawSelectionIndicator(juce::Graphics& g, juce::Component& component);
    virtual int GetRightMarginForDownCaret() const;
    virtual void DrawPopupMenuLabel(juce::Graphics& g, juce::Label* label, juce::String text,
                                    juce::Justification justification);
    virtual juce::Font GetTextButtonFont();
    virtual juce::Font GetDefaultFont();
    virtual bool ShouldShowModulatedValueIndicator();

    // Fonts.
    juce::Font getTextButtonFont(juce::TextButton&, int buttonHeight) override;
    juce::Font getAlertWindowTitleFont() override;
    juce::Font getAlertWindowMessageFont() override;
    juce::Font getAlertWindowFont() override;
    juce::Font getPopupMenuFont() override;

    /** The message box: the framework's layout (an icon column of 80 pixels left of the text),
        with the icon drawn wholly inside that column, 12 pixels from its left edge and 16 from
        the top (the framework's own drawing starts it outside the box, cutting its corner off):
        an amber triangle with "!" for a warning, a blue circle with "i" or "?" otherwise.
        Message thread. */
    void drawAlertBox(juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>& textArea,
                      juce::TextLayout& textLayout) override;
    juce::Font getMenuBarFont(juce::MenuBarComponent& bar, int itemIndex, const juce::String& itemText) override;
    juce::Font getComboBoxFont(juce::ComboBox&) override;

    // Buttons, text editors, menus, scroll bar, tooltips, resizer bars.
    void drawButtonBackground(juce::Graphics&, juce::Button&, const juce::Colour& background, bool highlighted,
                              bool down) override;
    void drawButtonText(juce::Graphics&, juce::TextButton&, bool highlighted, bool down) override;
    void drawToggleButton(juce::Graphics&, juce::ToggleButton&, bool highlighted, bool down) override;
    void drawTickBox(juce::Graphics&, juce::Component&, float x, float y, float w, float h, bool ticked, bool enabled,
                     bool highlighted, bool down) override;
    void fillTextEditorBackground(juce::Graphics&, int width, int height, juce::TextEditor&) override;
    void drawTextEditorOutline(juce::Graphics&, int width, int height, juce::TextEditor&) override;
    void drawPopupMenuBackground(juce::Graphics&, int width, int height) override;
    void drawMenuBarBackground(juce::Graphics&, int width, int height, bool isMouseOverBar,
                               juce::MenuBarComponent&) override;
    void drawScrollbar(juce::Graphics&, juce::ScrollBar&, int x, int y, int width, int height, bool vertical,
                       int thumbStart, int thumbSize, bool mouseOver, bool mouseDown) override;
    int getDefaultScrollbarWidth() override;
    juce::Rectangle<int> getTooltipBounds(const juce::String& text, juce::Point<int> screenPos,
                                          juce::Rectangle<int> parentArea) override;
    void drawTooltip(juce::Graphics&, const juce::String& text, int width, int height) override;
    void drawStretchableLayoutResizerBar(juce::Graphics&, int w, int h, bool vertical, bool mouseOver,
                                         bool dragging) override;

    // Combo boxes and table headers.
    void drawComboBox(juce::Graphics&, int width, int height, bool isButtonDown, int buttonX, int buttonY, int buttonW,
                      int buttonH, juce::ComboBox& box) override;
    juce::Label* createComboBoxTextBox(juce::ComboBox& box) override;
    void positionComboBoxText(juce::ComboBox& box, juce::Label& label) override;
    void drawTableHeaderColumn(juce::Graphics&, juce::TableHeaderComponent& header, const juce::String& columnName,
                               int columnId, int width, int height, bool isMouseOver, bool isMouseDown,
                               int columnFlags) override;

protected:
    /** The pictures a product supplies for combo boxes and librarian lists; this class has
        none (an invalid image, null pictures), so nothing is drawn in their place. */
    virtual juce::Image GetDownCaretImage();
    virtual std::unique_ptr<juce::Drawable> CreateWriteProtectedPicture();
    virtual std::unique_ptr<juce::Drawable> CreateFavoritePicture();

    /** Whether the localised font is the Japanese face; refreshed by every construction.
        Atomic because fonts may be asked for from any thread. */
    static std::atomic<bool> mShouldUseJapaneseFont;

    /** The text of a text button in its state's colour (darkened when disabled), fitted on
        one line into the whole button, never squeezed. */
    void DrawButtonTextWithFont(juce::Graphics& g, juce::TextButton& button, bool highlighted, bool down,
                                const juce::Font& font);

private:
    void DrawDownCaret(juce::Graphics& g, juce::Colour caretColour, bool enabled, int width, int height);
    static void DrawPictureInColour(juce::Graphics& g, const juce::Drawable& picture, juce::Colour colour,
                                    juce::Rectangle<float> area);

    JUCE_DECLARE_NON_COPYABLE(CommonLookAndFeel)
};
} // namespace Calliven::Common
