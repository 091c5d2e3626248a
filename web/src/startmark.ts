// Imported first by the entry, so this runs before any library module of the bundle.
import { mark } from './browser';

mark('korimbel-script-start');
