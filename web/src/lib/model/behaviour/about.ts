// About's small rules: how the machine serial is shown, and the link to the maker's web site.
import { openUrl } from '../../bridge/commands';
import { MAKER_SITE_URL } from '../../product';

const SERIAL_GROUP = 4;

/** Groups of four characters from the left joined by "-"; four characters or fewer stay as they are. */
export function formatSerial(serial: string): string {
  if (serial.length <= SERIAL_GROUP) return serial;
  const groups: string[] = [];
  for (let at = 0; at < serial.length; at += SERIAL_GROUP) groups.push(serial.slice(at, at + SERIAL_GROUP));
  return groups.join('-');
}

/** Opens the maker's web site in the user's browser; a refusal is only a console warning. */
export async function openMakerSite(): Promise<void> {
  try {
    await openUrl(MAKER_SITE_URL);
  } catch (e) {
    console.warn('open url failed', e);
  }
}
