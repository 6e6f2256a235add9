; Per-user installer of Corvimesh: no administrator rights, a Start-menu
; shortcut and an uninstaller registered for the current user.
;   makensis -DVERSION=x.y.z -DFILES=<folder with the .exe files> -DOUTFILE=<setup.exe> corvimesh.nsi
; A 64-bit installer for 64-bit programs.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef FILES
  !error "FILES is not defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "Corvimesh-Setup-${VERSION}.exe"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvimesh"

Name "Corvimesh ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Corvimesh"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Corvimesh"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Corvimesh Setup"
VIAddVersionKey "LegalCopyright" "Corvimesh"

!include "MUI2.nsh"
!define MUI_FINISHPAGE_RUN "$INSTDIR\corvimesh-desktop.exe"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Romanian"
!insertmacro MUI_LANGUAGE "English"

Section "Corvimesh"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "${FILES}\corvimesh-desktop.exe"
  File "${FILES}\corvimesh-ambe.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\Corvimesh.lnk" "$INSTDIR\corvimesh-desktop.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Corvimesh"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Corvimesh"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\corvimesh-desktop.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The configuration in %APPDATA%\Corvimesh stays: it holds the user's
; connections and keys, and a new install picks them up again.
Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\Corvimesh.lnk"
  Delete "$INSTDIR\corvimesh-desktop.exe"
  Delete "$INSTDIR\corvimesh-ambe.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
