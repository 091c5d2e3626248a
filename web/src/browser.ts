// The few things the page asks of the web view itself, outside the bridge.

/** The web view's own confirmation box; true when the user answered OK. */
export function confirm_box(text: string): boolean {
  return window.confirm(text);
}

/**
 * Hands a text to the web view's download handling as a file of the given name, through a
 * temporary object address that is released as soon as the download has been started.
 */
export function save_text(text: string, name: string, type: string): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  try {
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    link.click();
  } finally {
    URL.revokeObjectURL(url);
  }
}

/** A named point on the page's timeline, for measurements taken from outside. */
export function mark(name: string): void {
  if (typeof performance !== 'undefined' && typeof performance.mark === 'function')
    performance.mark(name);
}
