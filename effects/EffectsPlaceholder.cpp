namespace vnt { void effectsPlaceholder() {} }
